// Batched accelerated Sinkhorn.
//
// The sweep of one problem (sinkhorn_accelerated.cu) from (alpha, beta):
// the alpha half-step, alpha relaxed towards it, the beta half-step, the
// measure of (alpha', beta), and, if the run goes on, beta relaxed towards
// its half-step. Here every problem's potentials are updated in place (the
// relaxations read and write one element per thread), so that no per-problem
// buffer rotation is needed, and the iterate a batch of sweeps starts from
// is saved first: it is the one returned if a sweep of the batch leaves the
// finite domain, as in one problem's solve.
//
// Each problem sweeps in batches of the length its own schedule
// (sweep_schedule.h) asks for, judged once the batch is done, as in its own
// solve. A group of sweeps runs every problem still sweeping (one launch per
// step, grid z over a device list of them) until the earliest end of a
// problem's batch, then waits once and judges the problems whose batch
// ended; the others carry on with their batch in the next group. So every
// listed problem sweeps at every launch (no launch serves an idle problem),
// the launches per sweep do not depend on the number of problems, and a
// wait comes at most once per sweep. The half-steps use one problem's
// geometry, so that each problem's numbers are those of its own solve, bit
// for bit.
#include "sinkhorn/sinkhorn_batch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "api/plan_summary.h"
#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device/device_inputs.h"
#include "device/device_reduction.h"
#include "device/nvtx_range.h"
#include "sinkhorn/acceleration_lines.h"
#include "sinkhorn/one_pass_half_steps.h"
#include "sinkhorn/one_pass_lines.h"
#include "sinkhorn/sinkhorn_acceleration_kernels.h"
#include "sinkhorn/sweep_schedule.h"
#include "utils.h"

namespace quelm {
namespace {

// Storage of one problem's relaxation safeguard (device totals included).
constexpr std::size_t kRelaxationStride = device_reduction_slots(kRelaxationSums);
// Mapped partials of one problem's measure of one sweep.
constexpr std::size_t kMeasureStride = reduction_slots(kMeasureSums);

// The problem that block z of a batched launch serves.
__device__ __forceinline__ std::size_t listed_problem(const int* problems) {
  return static_cast<std::size_t>(problems[blockIdx.z]);
}

__global__ void batch_alpha_kernel(const double* M, const double* beta, const double* log_a, double* alpha, double reg,
                                   int n, int m, const int* problems) {
  QUELM_DYNAMIC_SHARED(double, slots);
  const std::size_t p = listed_problem(problems);
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t cols = static_cast<std::size_t>(m);
  one_pass::alpha_rows(M + p * rows * cols, beta + p * cols, log_a + p * rows, alpha + p * rows, reg, n, m, slots);
}

__global__ void batch_beta_partials_kernel(const double* M, const double* alpha, double reg, int n, int m,
                                           int chunk_rows, double* partials, std::size_t partials_stride,
                                           const int* problems) {
  __shared__ double lane_mu[kColumnLanes][kColumnTile];
  __shared__ double lane_s[kColumnLanes][kColumnTile];
  const std::size_t p = listed_problem(problems);
  const std::size_t rows = static_cast<std::size_t>(n);
  one_pass::beta_partial_tiles(M + p * rows * static_cast<std::size_t>(m), alpha + p * rows, reg, n, m, chunk_rows,
                               blockIdx.y, gridDim.y, partials + p * partials_stride, lane_mu, lane_s);
}

__global__ void batch_beta_combine_kernel(const double* partials, std::size_t partials_stride, int chunks,
                                          const double* log_b, double* beta, double reg, int m, const int* problems) {
  const std::size_t p = listed_problem(problems);
  const std::size_t cols = static_cast<std::size_t>(m);
  one_pass::beta_combine_columns(partials + p * partials_stride, chunks, log_b + p * cols, beta + p * cols, reg, m);
}

// The relaxation's objective change of the problems whose factor relaxes.
__global__ void batch_relaxation_change_kernel(const double* current, const double* half_step, const double* weight,
                                               const double* omega, double reg, double* scratch, int len,
                                               const int* problems) {
  const std::size_t p = listed_problem(problems);
  // The whole block leaves: its barriers are not reached by any thread.
  if (!(omega[p] > 1.0)) return;
  const std::size_t offset = p * static_cast<std::size_t>(len);
  acceleration::relaxation_objective_change(current + offset, half_step + offset, weight + offset, omega[p], reg,
                                            scratch + p * kRelaxationStride, len);
}

// current <- the safeguarded relaxation towards half_step, in place; a
// problem whose factor does not relax takes the half-step itself, as one
// problem's solve does by taking its buffer.
__global__ void batch_relaxation_kernel(double* current, const double* half_step, const double* omega,
                                        const double* scratch, int len, const int* problems) {
  const std::size_t p = listed_problem(problems);
  const std::size_t offset = p * static_cast<std::size_t>(len);
  if (omega[p] > 1.0) {
    acceleration::safeguarded_relaxation(current + offset, half_step + offset, omega[p],
                                         device_totals(scratch + p * kRelaxationStride, kRelaxationSums),
                                         current + offset, len);
    return;
  }
  for (unsigned k = device::grid_start(); k < static_cast<unsigned>(len); k += device::grid_stride()) {
    current[offset + k] = half_step[offset + k];
  }
}

// The measure of sweep batch_sweeps[p] + sweep of each problem's batch, into
// its partials area of that sweep (area (k, p) is k * batch + p).
__global__ void batch_measure_kernel(const double* alpha, const double* alpha_half_step, const double* a,
                                     const double* beta, const double* beta_half_step, const double* b, double reg,
                                     int n, int m, double* partials, const int* batch_sweeps, int sweep, int batch,
                                     const int* problems) {
  const std::size_t p = listed_problem(problems);
  const std::size_t area = static_cast<std::size_t>(batch_sweeps[p] + sweep) * static_cast<std::size_t>(batch) + p;
  const std::size_t rows = p * static_cast<std::size_t>(n);
  const std::size_t cols = p * static_cast<std::size_t>(m);
  acceleration::iterate_measure(alpha + rows, alpha_half_step + rows, a + rows, beta + cols, beta_half_step + cols,
                                b + cols, reg, n, m, partials + area * kMeasureStride);
}

__global__ void batch_copy_kernel(const double* from, double* to, int len, const int* problems) {
  const std::size_t offset = listed_problem(problems) * static_cast<std::size_t>(len);
  for (unsigned k = device::grid_start(); k < static_cast<unsigned>(len); k += device::grid_stride()) {
    to[offset + k] = from[offset + k];
  }
}

void check_arguments(int batch, int n, int m, double reg, const SinkhornSolveOptions& options) {
  if (batch < 1 || batch > kMaxBatchProblems) {
    throw std::invalid_argument("solve_sinkhorn_batch: the batch must hold 1 to 65535 problems");
  }
  if (n < 1 || m < 1) throw std::invalid_argument("solve_sinkhorn_batch: M must have at least one row and one column");
  if (!(reg > 0.0) || !std::isfinite(reg))
    throw std::invalid_argument("solve_sinkhorn_batch: reg must be positive and finite");
  if (options.max_iter < 0) throw std::invalid_argument("solve_sinkhorn_batch: max_iter must not be negative");
  if (options.acceleration == SinkhornAcceleration::anderson) {
    throw std::invalid_argument("solve_sinkhorn_batch: acceleration 'anderson' is not available for batches");
  }
  if (options.sweeps_to_keep) throw std::invalid_argument("solve_sinkhorn_batch: no sweeps hook for batches");
}

// A contiguous range of the device list of a group's problems.
struct ListRange {
  unsigned first = 0;
  unsigned count = 0;
};

// The problems of a group, listed as: those that start a batch and end it
// in the group, those that start one and carry it on past the group, those
// that carry one on past the group, those that end one. Both the problems
// that start a batch (whose start is saved and whose beta advance waited for
// the judgement) and those that carry one on past the group (whose last
// sweep of the group is followed by an advance) are then a range.
struct SweepGroup {
  std::vector<int> problems;
  ListRange starting;
  ListRange carrying_on;
  int sweeps = 0;        // until the earliest end of a listed problem's batch
  bool relaxes = false;  // some listed problem's factor relaxes
};

class BatchedSinkhorn {
 public:
  BatchedSinkhorn(const double* M, const double* a, const double* b, int batch, int n, int m, double reg,
                  const SinkhornSolveOptions& options, const BatchSolveControl& control, bool on_device,
                  cudaStream_t stream)
      : batch_(batch),
        n_(n),
        m_(m),
        reg_(reg),
        options_(options),
        control_(control),
        on_device_(on_device),
        stream_(stream),
        geometry_(one_pass_geometry(n, m, block_budget())),
        partials_stride_(2 * static_cast<std::size_t>(geometry_.chunks.count) * static_cast<std::size_t>(m)),
        inputs_(M, a, b, DeviceInputs::Counts{problems() * rows() * cols(), problems() * rows(), problems() * cols()},
                on_device, stream),
        log_a_(problems() * rows(), stream),
        log_b_(problems() * cols(), stream),
        alpha_(problems() * rows(), stream),
        alpha_half_(problems() * rows(), stream),
        beta_(problems() * cols(), stream),
        beta_half_(problems() * cols(), stream),
        start_alpha_(problems() * rows(), stream),
        start_beta_(problems() * cols(), stream),
        column_partials_(problems() * partials_stride_, stream),
        relaxation_scratch_(problems() * kRelaxationStride, stream),
        listed_(problems(), stream),
        omega_(problems(), stream),
        batch_sweeps_(problems(), stream),
        batch_length_(problems(), 0),
        measures_(kMaxBatch * problems() * kMeasureStride, stream),
        from_start_(problems(), false) {
    compute_log_vector_cuda(inputs_.a(), log_a_.data(), batch * n, stream);
    compute_log_vector_cuda(inputs_.b(), log_b_.data(), batch * m, stream);
    std::fill_n(batch_sweeps_.host_data(), batch, 0);
    schedules_.reserve(problems());
    for (int p = 0; p < batch; ++p) schedules_.emplace_back(options);
  }

  void initialise(const double* x0_alpha, const double* x0_beta) {
    if (x0_alpha != nullptr) {
      const cudaMemcpyKind kind = on_device_ ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
      CUDA_CHECK(cudaMemcpyAsync(alpha_.data(), x0_alpha, alpha_.size() * sizeof(double), kind, stream_));
      CUDA_CHECK(cudaMemcpyAsync(beta_.data(), x0_beta, beta_.size() * sizeof(double), kind, stream_));
    } else {
      CUDA_CHECK(cudaMemsetAsync(alpha_.data(), 0, alpha_.size() * sizeof(double), stream_));
      CUDA_CHECK(cudaMemsetAsync(beta_.data(), 0, beta_.size() * sizeof(double), stream_));
    }
  }

  bool sweeping() const {
    return std::any_of(schedules_.begin(), schedules_.end(), [](const SweepSchedule& s) { return s.sweeping(); });
  }

  // Queues a group of sweeps, waits once, then judges each problem's sweeps
  // in order, as its own solve would.
  void sweep_group() {
    const SweepGroup group = plan_group();
    const ListRange all{0, static_cast<unsigned>(group.problems.size())};
    // The iterate a problem's batch starts from, before the relaxation of
    // beta that its previous batch left for this one.
    queue_copy(alpha_.data(), start_alpha_.data(), n_, group.starting);
    queue_copy(beta_.data(), start_beta_.data(), m_, group.starting);
    if (!first_group_) queue_beta_advance(group.relaxes, group.starting);
    first_group_ = false;
    for (int j = 0; j < group.sweeps; ++j) {
      control_.poll();
      queue_sweep(group.relaxes, all, j);
      queue_beta_advance(group.relaxes, j + 1 < group.sweeps ? all : group.carrying_on);
    }
    CUDA_CHECK(cudaStreamSynchronize(stream_));
    for (const int p : group.problems) {
      int& done = batch_sweeps_.host_data()[p];
      done += group.sweeps;
      if (done < batch_length_[p]) continue;
      judge(p, done);
      done = 0;
      batch_length_[p] = 0;
    }
  }

  // Writes every problem's plan (when asked for) in the pass that sums and
  // prices it, judges its outcome on those sums, and copies the duals out.
  void write_outputs(double* alpha, double* beta, double* P) {
    for (int p = 0; p < batch_; ++p) {
      if (!from_start_[p]) continue;
      // The returned iterate is the one its last batch started from.
      CUDA_CHECK(cudaMemcpyAsync(alpha_.data() + p * rows(), start_alpha_.data() + p * rows(), rows() * sizeof(double),
                                 cudaMemcpyDeviceToDevice, stream_));
      CUDA_CHECK(cudaMemcpyAsync(beta_.data() + p * cols(), start_beta_.data() + p * cols(), cols() * sizeof(double),
                                 cudaMemcpyDeviceToDevice, stream_));
    }
    const bool staged = P != nullptr && !on_device_;
    DeviceBuffer<double> staging(staged ? problems() * rows() * cols() : 0, stream_);
    double* plans = staged ? staging.data() : P;
    // Every problem's pass queued, then one wait for all their sums.
    const std::size_t sums_size = rows() + cols() + 1;
    DeviceBuffer<double> sums(problems() * sums_size, stream_);
    for (int p = 0; p < batch_; ++p) {
      const std::size_t index = static_cast<std::size_t>(p);
      queue_plan_summary(inputs_.M() + index * rows() * cols(), alpha_.data() + index * rows(),
                         beta_.data() + index * cols(), reg_, n_, m_,
                         plans == nullptr ? nullptr : plans + index * rows() * cols(), sums.data() + index * sums_size,
                         stream_, options_.deterministic);
    }
    std::vector<double> host_sums(sums.size());
    std::vector<double> weights(problems() * (rows() + cols()));
    CUDA_CHECK(
        cudaMemcpyAsync(host_sums.data(), sums.data(), sums.size() * sizeof(double), cudaMemcpyDeviceToHost, stream_));
    CUDA_CHECK(cudaMemcpyAsync(weights.data(), inputs_.a(), problems() * rows() * sizeof(double),
                               cudaMemcpyDeviceToHost, stream_));
    CUDA_CHECK(cudaMemcpyAsync(weights.data() + problems() * rows(), inputs_.b(), problems() * cols() * sizeof(double),
                               cudaMemcpyDeviceToHost, stream_));
    CUDA_CHECK(cudaStreamSynchronize(stream_));
    for (int p = 0; p < batch_; ++p) {
      const std::size_t index = static_cast<std::size_t>(p);
      SolveOutcome& outcome = schedules_[index].outcome();
      outcome.plan = plan_summary_from_sums(host_sums.data() + index * sums_size, weights.data() + index * rows(),
                                            weights.data() + problems() * rows() + index * cols(), n_, m_);
      outcome.marginal_error = outcome.plan.marginal_error;
      outcome.finite = outcome.finite && std::isfinite(outcome.marginal_error);
      outcome.converged = outcome.finite && outcome.marginal_error < options_.tol;
    }
    const cudaMemcpyKind kind = on_device_ ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
    if (staged) CUDA_CHECK(cudaMemcpyAsync(P, plans, staging.size() * sizeof(double), kind, stream_));
    if (alpha != nullptr)
      CUDA_CHECK(cudaMemcpyAsync(alpha, alpha_.data(), alpha_.size() * sizeof(double), kind, stream_));
    if (beta != nullptr) CUDA_CHECK(cudaMemcpyAsync(beta, beta_.data(), beta_.size() * sizeof(double), kind, stream_));
  }

  std::vector<SolveOutcome> outcomes() const {
    std::vector<SolveOutcome> outcomes;
    outcomes.reserve(problems());
    for (const SweepSchedule& schedule : schedules_) outcomes.push_back(schedule.outcome());
    return outcomes;
  }

 private:
  struct MeasureArea {
    double* host;
    double* device;
  };

  std::size_t problems() const { return static_cast<std::size_t>(batch_); }
  std::size_t rows() const { return static_cast<std::size_t>(n_); }
  std::size_t cols() const { return static_cast<std::size_t>(m_); }

  // Problem p's measure partials of sweep j of its batch.
  MeasureArea measure_area(int j, int p) const {
    const std::size_t offset =
        (static_cast<std::size_t>(j) * problems() + static_cast<std::size_t>(p)) * kMeasureStride;
    return {measures_.host_data() + offset, measures_.device_data() + offset};
  }

  // Starts a batch for each problem still sweeping whose last one was
  // judged, lists the problems as SweepGroup says and writes the list, the
  // momentum factors and the sweeps done of each batch where the group's
  // kernels read them (mapped memory: the device is idle between groups).
  SweepGroup plan_group() {
    SweepGroup group;
    std::vector<int> kinds(problems(), 0);
    group.sweeps = kMaxBatch;
    for (int p = 0; p < batch_; ++p) {
      const SweepSchedule& schedule = schedules_[static_cast<std::size_t>(p)];
      if (!schedule.sweeping()) continue;
      const bool starting = batch_length_[p] == 0;
      if (starting) {
        batch_length_[p] = schedule.next_batch_size();
        omega_.host_data()[p] = schedule.relaxation();
      }
      group.problems.push_back(p);
      kinds[p] = starting ? 0 : 2;
      group.sweeps = std::min(group.sweeps, batch_length_[p] - batch_sweeps_.host_data()[p]);
      group.relaxes = group.relaxes || omega_.host_data()[p] > 1.0;
    }
    std::array<int, 4> counts{};
    for (const int p : group.problems) {
      const bool carries_on = batch_length_[p] - batch_sweeps_.host_data()[p] > group.sweeps;
      // 0: starts and ends, 1: starts and carries on, 2: carries on, 3: ends.
      kinds[p] = kinds[p] == 0 ? (carries_on ? 1 : 0) : (carries_on ? 2 : 3);
      ++counts[kinds[p]];
    }
    std::stable_sort(group.problems.begin(), group.problems.end(),
                     [&kinds](int p, int q) { return kinds[p] < kinds[q]; });
    std::copy(group.problems.begin(), group.problems.end(), listed_.host_data());
    group.starting = {0, static_cast<unsigned>(counts[0] + counts[1])};
    group.carrying_on = {static_cast<unsigned>(counts[0]), static_cast<unsigned>(counts[1] + counts[2])};
    return group;
  }

  const int* list(const ListRange& range) const { return listed_.device_data() + range.first; }
  const double* omega() const { return omega_.device_data(); }

  dim3 vector_grid(int len, unsigned count) const { return dim3(device::vector_blocks(len), 1, count); }
  // The grid of the sums over the potentials, as one problem's solve adds
  // them (sweep_reduction_blocks).
  dim3 reduction_grid(unsigned count) const { return dim3(sweep_reduction_blocks(n_, m_), 1, count); }

  void queue_copy(const double* from, double* to, int len, const ListRange& range) {
    if (range.count == 0) return;
    launch(batch_copy_kernel, vector_grid(len, range.count), dim3(device::kVectorBlock), 0, stream_, from, to, len,
           list(range));
    CUDA_CHECK_LAUNCH();
  }

  // current <- its relaxation towards half_step (the half-step itself where
  // the problem's factor does not relax) for the listed problems of `range`.
  void queue_relaxation(double* current, const double* half_step, const double* weight, int len, bool relaxes,
                        const ListRange& range) {
    if (range.count == 0) return;
    if (relaxes) {
      launch(batch_relaxation_change_kernel, reduction_grid(range.count), dim3(device::kVectorBlock), 0, stream_,
             current, half_step, weight, omega(), reg_, relaxation_scratch_.data(), len, list(range));
      CUDA_CHECK_LAUNCH();
      queue_device_totals(relaxation_scratch_.data(), kRelaxationStride, list(range), range.count, kRelaxationSums,
                          sweep_reduction_blocks(n_, m_), stream_);
    }
    launch(batch_relaxation_kernel, vector_grid(len, range.count), dim3(device::kVectorBlock), 0, stream_, current,
           half_step, omega(), static_cast<const double*>(relaxation_scratch_.data()), len, list(range));
    CUDA_CHECK_LAUNCH();
  }

  void queue_beta_advance(bool relaxes, const ListRange& range) {
    queue_relaxation(beta_.data(), beta_half_.data(), inputs_.b(), m_, relaxes, range);
  }

  // Sweep `sweep` of the group for the listed problems of `range`, measured
  // into each one's mapped partials of its sweep in its batch. With no
  // factor relaxing, the alpha half-step is the new alpha itself.
  void queue_sweep(bool relaxes, const ListRange& range, int sweep) {
    const OnePassGeometry& g = geometry_;
    const unsigned count = range.count;
    const int* problems = list(range);
    double* alpha_optimum = relaxes ? alpha_half_.data() : alpha_.data();
    launch(batch_alpha_kernel, dim3(g.alpha_grid, 1, count), dim3(g.alpha_block), g.alpha_block * sizeof(double),
           stream_, inputs_.M(), static_cast<const double*>(beta_.data()), static_cast<const double*>(log_a_.data()),
           alpha_optimum, reg_, n_, m_, problems);
    CUDA_CHECK_LAUNCH();
    if (relaxes) queue_relaxation(alpha_.data(), alpha_half_.data(), inputs_.a(), n_, true, range);
    launch(batch_beta_partials_kernel, dim3(g.beta_grid, static_cast<unsigned>(g.chunks.count), count),
           dim3(kColumnTile, kColumnLanes), 0, stream_, inputs_.M(), static_cast<const double*>(alpha_.data()), reg_,
           n_, m_, g.chunks.rows, column_partials_.data(), partials_stride_, problems);
    CUDA_CHECK_LAUNCH();
    launch(batch_beta_combine_kernel, dim3(g.combine_grid, 1, count), dim3(device::kVectorBlock), 0, stream_,
           static_cast<const double*>(column_partials_.data()), partials_stride_, g.chunks.count,
           static_cast<const double*>(log_b_.data()), beta_half_.data(), reg_, m_, problems);
    CUDA_CHECK_LAUNCH();
    launch(batch_measure_kernel, reduction_grid(count), dim3(device::kVectorBlock), 0, stream_,
           static_cast<const double*>(alpha_.data()), static_cast<const double*>(alpha_optimum), inputs_.a(),
           static_cast<const double*>(beta_.data()), static_cast<const double*>(beta_half_.data()), inputs_.b(), reg_,
           n_, m_, measures_.device_data(), static_cast<const int*>(batch_sweeps_.device_data()), sweep, batch_,
           problems);
    CUDA_CHECK_LAUNCH();
  }

  // Problem p's batch of `planned` sweeps, judged as its own solve judges a
  // batch of sweeps.
  void judge(int p, int planned) {
    SweepSchedule& schedule = schedules_[static_cast<std::size_t>(p)];
    const BatchMeasures measures = read_batch_measures(
        planned, [this, p](int j) { return measure_area(j, p).host; }, reg_, n_, m_);
    std::array<double, kMaxBatch> omega_used{};
    omega_used.fill(omega_.host_data()[p]);
    schedule.observe(measures, omega_used, [this, p](const SolveProgress& line) { control_.report(p, line); });
    if (measures.left_finite_domain()) {
      schedule.leave_finite_domain(measures);
      from_start_[static_cast<std::size_t>(p)] = true;
    } else {
      schedule.accept(measures);
    }
  }

  int batch_;
  int n_;
  int m_;
  double reg_;
  const SinkhornSolveOptions& options_;
  const BatchSolveControl& control_;
  bool on_device_;
  cudaStream_t stream_;
  OnePassGeometry geometry_;
  std::size_t partials_stride_;  // one problem's column partials
  DeviceInputs inputs_;
  DeviceBuffer<double> log_a_;
  DeviceBuffer<double> log_b_;
  DeviceBuffer<double> alpha_;
  DeviceBuffer<double> alpha_half_;
  DeviceBuffer<double> beta_;
  DeviceBuffer<double> beta_half_;
  DeviceBuffer<double> start_alpha_;
  DeviceBuffer<double> start_beta_;
  DeviceBuffer<double> column_partials_;
  DeviceBuffer<double> relaxation_scratch_;
  MappedHostBuffer<int> listed_;
  MappedHostBuffer<double> omega_;      // each problem's factor for its current batch
  MappedHostBuffer<int> batch_sweeps_;  // sweeps done of each problem's current batch
  std::vector<int> batch_length_;       // its length; 0 until its next batch starts
  MappedHostBuffer<double> measures_;
  std::vector<SweepSchedule> schedules_;
  std::vector<bool> from_start_;  // the returned iterate is the saved start
  bool first_group_ = true;
};

}  // namespace

std::vector<SolveOutcome> solve_sinkhorn_batch(const double* M, const double* a, const double* b, int batch, int n,
                                               int m, double reg, const SinkhornSolveOptions& options,
                                               const BatchSolveControl& control, const double* x0_alpha,
                                               const double* x0_beta, double* alpha, double* beta, double* P,
                                               bool on_device) {
  NvtxRange range("solve_sinkhorn_batch");
  check_arguments(batch, n, m, reg, options);
  const cudaStream_t stream = cudaStreamPerThread;
  BatchedSinkhorn run(M, a, b, batch, n, m, reg, options, control, on_device, stream);
  run.initialise(x0_alpha, x0_beta);
  while (run.sweeping()) run.sweep_group();
  run.write_outputs(alpha, beta, P);
  // The results may still be queued: return once they are in place.
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return run.outcomes();
}

}  // namespace quelm
