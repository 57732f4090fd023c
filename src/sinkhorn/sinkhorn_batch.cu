// Batched accelerated Sinkhorn.
//
// The sweep of one problem (sinkhorn_accelerated.cu) from (alpha, beta):
// the alpha half-step reading beta relaxed towards the half-step the last
// sweep left, alpha relaxed towards its half-step as the column half-step
// reads it, the beta half-step, and its combination, which also adds up
// the measure of the iterate and the safeguard of beta's next relaxation
// (half_step_riders.h). Here the same kernel bodies (fused_half_step_lines.h)
// serve every problem still sweeping, one launch per step, grid z over a
// device list of them, so a sweep launches as one problem's does. Each side
// has two potentials that swap roles after every sweep (the iterate, and
// the one the next sweep writes) and a half-step: the problems still
// sweeping swap together, and a problem that stops keeps its iterate where
// it stands, since no later launch serves it.
//
// Each problem sweeps in batches of the length its own schedule
// (sweep_schedule.h) asks for, judged once the batch is done, as in its own
// solve. A group of sweeps runs every problem still sweeping until the
// earliest end of a problem's batch, then waits once and judges the
// problems whose batch ended; the others carry on with their batch in the
// next group. So every listed problem sweeps at every launch (no launch
// serves an idle problem), the launches per sweep do not depend on the
// number of problems, and a wait comes at most once per sweep. The iterate
// a problem's batch starts from (returned if a sweep of the batch leaves the
// finite domain, as in one problem's solve) is saved by the first row
// half-step of the group the batch starts in. The half-steps use one
// problem's geometry, so that each problem's numbers are those of its own
// solve, bit for bit. What varies from group to group (the list of
// problems, their factors, how far each is in its batch) is read from
// mapped memory, so a group's sweeps are captured once as a graph
// (device/device_graph.h) per shape of group and launched as one launch.
#include "sinkhorn/sinkhorn_batch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "api/device_memory_budget.h"
#include "api/plan_summary.h"
#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device/device_graph.h"
#include "device/device_inputs.h"
#include "device/device_reduction.h"
#include "device/nvtx_range.h"
#include "sinkhorn/acceleration_lines.h"
#include "sinkhorn/fused_half_step_lines.h"
#include "sinkhorn/one_pass_half_steps.h"
#include "sinkhorn/sinkhorn_acceleration_kernels.h"
#include "sinkhorn/sweep_schedule.h"
#include "utils.h"

namespace quelm {
namespace {

// Storage of one problem's relaxation safeguard sums.
constexpr std::size_t kRelaxationStride = reduction_slots(kRelaxationSums);
// Mapped partials of one problem's measure of one sweep.
constexpr std::size_t kMeasureStride = reduction_slots(kMeasureSums);

// The problem that block z of a batched launch serves.
__device__ __forceinline__ std::size_t listed_problem(const int* problems) {
  return static_cast<std::size_t>(problems[blockIdx.z]);
}

// A RelaxedRead of every problem's potentials of one side, problem p's at
// p * len, with its own factor and safeguard sums. A factor of 1 or less
// reads the half-step itself (acceleration::block_view).
struct BatchRelaxedRead {
  const double* current = nullptr;
  const double* half_step = nullptr;  // null: `current` read as it is
  const double* omega = nullptr;      // per problem
  const double* change_partials = nullptr;
  unsigned change_blocks = 0;
  double* out = nullptr;
  int len = 0;
};

__device__ __forceinline__ RelaxedRead problem_read(const BatchRelaxedRead& read, std::size_t p) {
  const std::size_t at = p * static_cast<std::size_t>(read.len);
  if (read.half_step == nullptr) return RelaxedRead{read.current + at};
  return RelaxedRead{read.current + at,  read.half_step + at,
                     read.omega + p,     read.change_partials + p * kRelaxationStride,
                     read.change_blocks, read.out + at};
}

// Where the first row half-step of a group copies the iterate that the
// batches of the first `count` listed problems start from: alpha, and the
// beta it reads before relaxing it.
struct BatchStartSave {
  const double* alpha = nullptr;
  double* alpha_to = nullptr;
  double* beta_to = nullptr;
  unsigned count = 0;
};

// The safeguard sums of alpha's relaxation that the row half-step adds up,
// for the problems whose factor relaxes (RowRelaxationChange per problem:
// its block partials at p * 2 * gridDim.x, its totals at
// p * kRelaxationStride, its count of finished blocks at p).
struct BatchRowRelaxationChange {
  const double* current = nullptr;
  const double* weight = nullptr;
  const double* omega = nullptr;
  double* block_partials = nullptr;
  double* totals = nullptr;
  unsigned* arrivals = nullptr;
};

// The safeguard sums of beta's next relaxation, for the problems whose
// factor relaxes (RelaxationChange per problem).
struct BatchRelaxationChange {
  const double* current = nullptr;
  const double* weight = nullptr;
  const double* omega = nullptr;
  double* partials = nullptr;
};

// The measure of each problem's iterate (ColumnMeasure per problem), into
// the mapped partials of sweep batch_sweeps[p] + sweep of its batch (area
// (k, p) at k * batch + p).
struct BatchColumnMeasure {
  const double* alpha = nullptr;
  const double* alpha_half_step = nullptr;
  const double* a = nullptr;
  const double* beta = nullptr;
  const double* b = nullptr;
  double* partials = nullptr;
  const int* batch_sweeps = nullptr;
  int sweep = 0;
  int batch = 0;
};

__device__ __forceinline__ void copy_spread_over_grid(const double* from, double* to, int len) {
  for (unsigned k = blockIdx.x * blockDim.x + threadIdx.x; k < static_cast<unsigned>(len);
       k += gridDim.x * blockDim.x) {
    to[k] = from[k];
  }
}

__global__ void batch_alpha_kernel(const double* M, BatchRelaxedRead beta, const double* log_a, double* alpha,
                                   double reg, int n, int m, const int* problems, BatchStartSave save,
                                   BatchRowRelaxationChange change) {
  QUELM_DYNAMIC_SHARED(double, slots);
  __shared__ bool keeps_objective;
  __shared__ bool last_block;
  const std::size_t p = listed_problem(problems);
  const std::size_t rows = p * static_cast<std::size_t>(n);
  const std::size_t cols = p * static_cast<std::size_t>(m);
  if (blockIdx.z < save.count) {
    copy_spread_over_grid(save.alpha + rows, save.alpha_to + rows, n);
    copy_spread_over_grid(beta.current + cols, save.beta_to + cols, m);
  }
  RowRelaxationChange row_change{};
  if (change.block_partials != nullptr) {
    row_change = RowRelaxationChange{change.current + rows,
                                     change.weight + rows,
                                     change.omega + p,
                                     change.block_partials + p * 2 * gridDim.x,
                                     change.totals + p * kRelaxationStride,
                                     change.arrivals + p};
  }
  fused::alpha_rows(DenseCosts{M + rows * static_cast<std::size_t>(m), m}, problem_read(beta, p), log_a + rows,
                    alpha + rows, reg, n, m, slots, row_change, keeps_objective, last_block);
}

__global__ void batch_beta_partials_kernel(const double* M, BatchRelaxedRead alpha, double reg, int n, int m,
                                           int chunk_rows, double* partials, std::size_t partials_stride,
                                           const int* problems) {
  __shared__ double lane_mu[kColumnLanes][kColumnTile];
  __shared__ double lane_s[kColumnLanes][kColumnTile];
  __shared__ bool keeps_objective;
  const std::size_t p = listed_problem(problems);
  fused::beta_partial_tiles(DenseCosts{M + p * static_cast<std::size_t>(n) * static_cast<std::size_t>(m), m},
                            problem_read(alpha, p), reg, n, m, chunk_rows, blockIdx.y, gridDim.y,
                            partials + p * partials_stride, lane_mu, lane_s, keeps_objective);
}

__global__ void batch_beta_combine_kernel(const double* partials, std::size_t partials_stride, int chunks,
                                          const double* log_b, double* beta, double reg, int n, int m,
                                          BatchRelaxationChange change, BatchColumnMeasure measure,
                                          const int* problems) {
  const std::size_t p = listed_problem(problems);
  const std::size_t rows = p * static_cast<std::size_t>(n);
  const std::size_t cols = p * static_cast<std::size_t>(m);
  RelaxationChange problem_change{};
  if (change.omega[p] > 1.0) {
    problem_change = RelaxationChange{change.current + cols, change.weight + cols, change.omega + p,
                                      change.partials + p * kRelaxationStride};
  }
  const std::size_t area =
      static_cast<std::size_t>(measure.batch_sweeps[p] + measure.sweep) * static_cast<std::size_t>(measure.batch) + p;
  const ColumnMeasure problem_measure{measure.alpha + rows,
                                      measure.alpha_half_step + rows,
                                      measure.a + rows,
                                      measure.beta + cols,
                                      measure.b + cols,
                                      n,
                                      measure.partials + area * kMeasureStride};
  fused::beta_combine(partials + p * partials_stride, chunks, log_b + cols, beta + cols, reg, m, problem_change,
                      problem_measure);
}

// The buffers of one side where a problem's run may leave its returned
// potential, by slot.
struct ResultSources {
  const double* pair_0;
  const double* pair_1;
  const double* start;

  // Selected, not indexed: an indexed parameter array would go to local
  // memory.
  __device__ __forceinline__ const double* slot(int k) const { return k == 0 ? pair_0 : k == 1 ? pair_1 : start; }
};

// Each problem's returned potential of one side into `out`, from where its
// run left it.
__global__ void batch_result_kernel(ResultSources sources, const int* slots, double* out, int len) {
  const std::size_t p = blockIdx.z;
  const std::size_t offset = p * static_cast<std::size_t>(len);
  const double* from = sources.slot(slots[p]) + offset;
  for (unsigned k = device::grid_start(); k < static_cast<unsigned>(len); k += device::grid_stride()) {
    out[offset + k] = from[k];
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

// The problems of a group, those that start a batch in it listed first.
struct SweepGroup {
  std::vector<int> problems;
  unsigned starting = 0;
  int sweeps = 0;        // until the earliest end of a listed problem's batch
  bool relaxes = false;  // some listed problem's factor relaxes
};

// What decides the launches of a group's sweeps: the group's length, its
// listed and starting problems, whether a factor relaxes, and the host's
// side of the sweeps when it starts (SweepGroupState).
struct SweepGroupShape {
  int sweeps = 0;
  std::size_t listed = 0;
  unsigned starting = 0;
  bool relaxes = false;
  int alpha_slot = 0;
  int beta_slot = 0;
  bool beta_relaxes = false;

  bool operator==(const SweepGroupShape&) const = default;
};

// The host's side of the sweeps: which of each side's pair is the iterate,
// and whether the next sweep reads beta relaxed.
struct SweepGroupState {
  int alpha_slot = 0;
  int beta_slot = 0;
  bool beta_relaxes = false;
};

// One side's potentials of every problem: the two that swap roles after
// each sweep, the half-step, and the start of each problem's batch.
class BatchPotentials {
 public:
  // Where a problem's returned potential is: one of the pair, or its start.
  static constexpr int kStartSlot = 2;

  BatchPotentials(std::size_t size, cudaStream_t stream)
      : pair_{DeviceBuffer<double>(size, stream), DeviceBuffer<double>(size, stream)},
        half_step_(size, stream),
        start_(size, stream) {}

  double* iterate() { return pair_[at_].data(); }
  double* next() { return pair_[1 - at_].data(); }
  double* half_step() { return half_step_.data(); }
  double* start() { return start_.data(); }
  int iterate_slot() const { return at_; }
  void swap() { at_ = 1 - at_; }
  // Where a replayed group of sweeps left the iterate.
  void restore(int iterate_slot) { at_ = iterate_slot; }
  ResultSources sources() const { return ResultSources{pair_[0].data(), pair_[1].data(), start_.data()}; }

 private:
  DeviceBuffer<double> pair_[2];
  DeviceBuffer<double> half_step_;
  DeviceBuffer<double> start_;
  int at_ = 0;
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
        beta_(problems() * cols(), stream),
        column_partials_(problems() * partials_stride_, stream),
        alpha_change_(problems() * kRelaxationStride, stream),
        row_change_partials_(problems() * 2 * static_cast<std::size_t>(geometry_.alpha_grid), stream),
        row_change_arrivals_(problems(), stream),
        beta_change_(problems() * kRelaxationStride, stream),
        listed_(problems(), stream),
        omega_(problems(), stream),
        last_omega_(problems(), stream),
        batch_sweeps_(problems(), stream),
        result_slots_(2 * problems(), stream),
        batch_length_(problems(), 0),
        measures_(kMaxBatch * problems() * kMeasureStride, stream) {
    compute_log_vector_cuda(inputs_.a(), log_a_.data(), batch * n, stream);
    compute_log_vector_cuda(inputs_.b(), log_b_.data(), batch * m, stream);
    CUDA_CHECK(cudaMemsetAsync(row_change_arrivals_.data(), 0, row_change_arrivals_.size() * sizeof(unsigned), stream));
    std::fill_n(batch_sweeps_.host_data(), batch, 0);
    std::fill_n(result_slots_.host_data(), 2 * batch, 0);
    // Mapped blocks are recycled: no factor is left from an earlier solve.
    std::fill_n(omega_.host_data(), batch, 1.0);
    schedules_.reserve(problems());
    for (int p = 0; p < batch; ++p) schedules_.emplace_back(options);
  }

  void initialise(const double* x0_alpha, const double* x0_beta) {
    if (x0_alpha != nullptr) {
      const cudaMemcpyKind kind = on_device_ ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
      CUDA_CHECK(cudaMemcpyAsync(alpha_.iterate(), x0_alpha, problems() * rows() * sizeof(double), kind, stream_));
      CUDA_CHECK(cudaMemcpyAsync(beta_.iterate(), x0_beta, problems() * cols() * sizeof(double), kind, stream_));
    } else {
      CUDA_CHECK(cudaMemsetAsync(alpha_.iterate(), 0, problems() * rows() * sizeof(double), stream_));
      CUDA_CHECK(cudaMemsetAsync(beta_.iterate(), 0, problems() * cols() * sizeof(double), stream_));
    }
    // As in one problem's solve: a zero weight's potential starts at -inf,
    // where every half-step leaves it.
    clear_zero_weight_potentials(inputs_.a(), alpha_.iterate(), batch_ * n_, stream_);
    clear_zero_weight_potentials(inputs_.b(), beta_.iterate(), batch_ * m_, stream_);
  }

  bool sweeping() const {
    return std::any_of(schedules_.begin(), schedules_.end(), [](const SweepSchedule& s) { return s.sweeping(); });
  }

  // Queues a group of sweeps, waits once, then judges each problem's sweeps
  // in order, as its own solve would.
  void sweep_group() {
    const SweepGroup group = plan_group();
    for (int j = 0; j < group.sweeps; ++j) control_.poll();
    graphs_.run(
        SweepGroupShape{group.sweeps, group.problems.size(), group.starting, group.relaxes, alpha_.iterate_slot(),
                        beta_.iterate_slot(), beta_relaxes_},
        stream_,
        [&](cudaStream_t stream) {
          for (int j = 0; j < group.sweeps; ++j) queue_sweep(group, j, stream);
        },
        [&] {
          return SweepGroupState{alpha_.iterate_slot(), beta_.iterate_slot(), beta_relaxes_};
        },
        [&](const SweepGroupState& after) {
          alpha_.restore(after.alpha_slot);
          beta_.restore(after.beta_slot);
          beta_relaxes_ = after.beta_relaxes;
        });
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
    // Every problem's returned potentials side by side, where the plan
    // summaries and the caller's copies read them.
    DeviceBuffer<double> result_alpha(problems() * rows(), stream_);
    DeviceBuffer<double> result_beta(problems() * cols(), stream_);
    queue_results(alpha_, result_slots_.device_data(), result_alpha.data(), n_);
    queue_results(beta_, result_slots_.device_data() + batch_, result_beta.data(), m_);
    const bool staged = P != nullptr && !on_device_;
    DeviceBuffer<double> staging(staged ? problems() * rows() * cols() : 0, stream_);
    double* plans = staged ? staging.data() : P;
    // Every problem's pass queued, then one wait for all their sums.
    const std::size_t sums_size = rows() + cols() + 1;
    DeviceBuffer<double> sums(problems() * sums_size, stream_);
    for (int p = 0; p < batch_; ++p) {
      const std::size_t index = static_cast<std::size_t>(p);
      queue_plan_summary(inputs_.M() + index * rows() * cols(), result_alpha.data() + index * rows(),
                         result_beta.data() + index * cols(), reg_, n_, m_,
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
    if (alpha != nullptr) {
      CUDA_CHECK(cudaMemcpyAsync(alpha, result_alpha.data(), result_alpha.size() * sizeof(double), kind, stream_));
    }
    if (beta != nullptr) {
      CUDA_CHECK(cudaMemcpyAsync(beta, result_beta.data(), result_beta.size() * sizeof(double), kind, stream_));
    }
    // The results' buffers are freed on the stream, after the copies.
  }

  std::vector<SolveOutcome> outcomes() const {
    std::vector<SolveOutcome> outcomes;
    outcomes.reserve(problems());
    for (const SweepSchedule& schedule : schedules_) outcomes.push_back(schedule.outcome());
    return outcomes;
  }

 private:
  std::size_t problems() const { return static_cast<std::size_t>(batch_); }
  std::size_t rows() const { return static_cast<std::size_t>(n_); }
  std::size_t cols() const { return static_cast<std::size_t>(m_); }
  unsigned reduction_blocks() const { return sweep_reduction_blocks(n_, m_); }

  // Problem p's measure partials (host address) of sweep j of its batch.
  const double* measure_partials(int j, int p) const {
    return measures_.host_data() +
           (static_cast<std::size_t>(j) * problems() + static_cast<std::size_t>(p)) * kMeasureStride;
  }

  // Starts a batch for each problem still sweeping whose last one was
  // judged, lists the problems (those starting first) and writes the list
  // and the factors where the group's kernels read them (mapped memory: the
  // device is idle between groups). A problem's last sweep relaxes beta with
  // its own factor (last_omega_), which the group's first sweep reads.
  SweepGroup plan_group() {
    SweepGroup group;
    std::vector<int> carrying_on;
    group.sweeps = kMaxBatch;
    for (int p = 0; p < batch_; ++p) {
      const SweepSchedule& schedule = schedules_[static_cast<std::size_t>(p)];
      if (!schedule.sweeping()) continue;
      last_omega_.host_data()[p] = omega_.host_data()[p];
      if (batch_length_[p] == 0) {
        batch_length_[p] = schedule.next_batch_size();
        omega_.host_data()[p] = schedule.relaxation();
        group.problems.push_back(p);
      } else {
        carrying_on.push_back(p);
      }
      group.sweeps = std::min(group.sweeps, batch_length_[p] - batch_sweeps_.host_data()[p]);
      group.relaxes = group.relaxes || omega_.host_data()[p] > 1.0;
    }
    group.starting = static_cast<unsigned>(group.problems.size());
    group.problems.insert(group.problems.end(), carrying_on.begin(), carrying_on.end());
    std::copy(group.problems.begin(), group.problems.end(), listed_.host_data());
    return group;
  }

  // Sweep `sweep` of the group for every listed problem, on `stream` (the
  // run's, or one that captures the group), measured into each one's mapped
  // partials of its sweep in its batch. Beta's relaxation by the previous
  // sweep is read (and written) by the row half-step, alpha's by the column
  // half-step, whose combination adds up the measure and beta's safeguard
  // for the next sweep.
  void queue_sweep(const SweepGroup& group, int sweep, cudaStream_t stream) {
    const OnePassGeometry& g = geometry_;
    const unsigned count = static_cast<unsigned>(group.problems.size());
    const int* problems = listed_.device_data();
    const BatchRelaxedRead beta_read{beta_.iterate(),
                                     beta_relaxes_ ? beta_.half_step() : nullptr,
                                     sweep == 0 ? last_omega_.device_data() : omega_.device_data(),
                                     beta_change_.data(),
                                     reduction_blocks(),
                                     beta_.next(),
                                     m_};
    const BatchStartSave save{alpha_.iterate(), alpha_.start(), beta_.start(), sweep == 0 ? group.starting : 0u};
    BatchRowRelaxationChange alpha_change{};
    if (group.relaxes) {
      alpha_change = BatchRowRelaxationChange{alpha_.iterate(),     inputs_.a(),
                                              omega_.device_data(), row_change_partials_.data(),
                                              alpha_change_.data(), row_change_arrivals_.data()};
    }
    launch(batch_alpha_kernel, dim3(g.alpha_grid, 1, count), dim3(g.alpha_block), g.alpha_block * sizeof(double),
           stream, inputs_.M(), beta_read, static_cast<const double*>(log_a_.data()), alpha_.half_step(), reg_, n_, m_,
           problems, save, alpha_change);
    CUDA_CHECK_LAUNCH();
    if (beta_relaxes_) beta_.swap();
    // The row half-step leaves one total per sum.
    const BatchRelaxedRead alpha_read{
        alpha_.iterate(), alpha_.half_step(), omega_.device_data(), alpha_change_.data(), 1, alpha_.next(), n_};
    launch(batch_beta_partials_kernel, dim3(g.beta_grid, static_cast<unsigned>(g.chunks.count), count),
           dim3(kColumnTile, kColumnLanes), 0, stream, inputs_.M(), alpha_read, reg_, n_, m_, g.chunks.rows,
           column_partials_.data(), partials_stride_, problems);
    CUDA_CHECK_LAUNCH();
    alpha_.swap();
    const BatchRelaxationChange change{beta_.iterate(), inputs_.b(), omega_.device_data(), beta_change_.data()};
    const BatchColumnMeasure measure{
        alpha_.iterate(),        alpha_.half_step(),          inputs_.a(), beta_.iterate(), inputs_.b(),
        measures_.device_data(), batch_sweeps_.device_data(), sweep,       batch_};
    launch(batch_beta_combine_kernel, dim3(g.combine_grid, 1, count), dim3(device::kVectorBlock), 0, stream,
           static_cast<const double*>(column_partials_.data()), partials_stride_, g.chunks.count,
           static_cast<const double*>(log_b_.data()), beta_.half_step(), reg_, n_, m_, change, measure, problems);
    CUDA_CHECK_LAUNCH();
    beta_relaxes_ = true;
  }

  void queue_results(BatchPotentials& side, const int* slots, double* out, int len) {
    launch(batch_result_kernel, dim3(device::vector_blocks(len), 1, batch_), dim3(device::kVectorBlock), 0, stream_,
           side.sources(), slots, out, len);
    CUDA_CHECK_LAUNCH();
  }

  // Problem p's batch of `planned` sweeps, judged as its own solve judges a
  // batch of sweeps; a problem whose run ends keeps its iterate where the
  // batch left it, or the batch's start if it left the finite domain.
  void judge(int p, int planned) {
    SweepSchedule& schedule = schedules_[static_cast<std::size_t>(p)];
    const BatchMeasures measures = read_batch_measures(
        planned, [this, p](int j) { return measure_partials(j, p); }, reg_, n_, m_);
    std::array<double, kMaxBatch> omega_used{};
    omega_used.fill(omega_.host_data()[p]);
    schedule.observe(measures, omega_used, [this, p](const SolveProgress& line) { control_.report(p, line); });
    int* slots = result_slots_.host_data();
    if (measures.left_finite_domain()) {
      schedule.leave_finite_domain(measures);
      slots[p] = slots[batch_ + p] = BatchPotentials::kStartSlot;
      return;
    }
    schedule.accept(measures);
    slots[p] = alpha_.iterate_slot();
    slots[batch_ + p] = beta_.iterate_slot();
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
  BatchPotentials alpha_;
  BatchPotentials beta_;
  DeviceBuffer<double> column_partials_;
  // The relaxation safeguards' sums of each problem: alpha's totals, beta's
  // per block of the column half-step's combination.
  DeviceBuffer<double> alpha_change_;
  // The row half-step's safeguard sums per block of each problem, and its
  // finished blocks.
  DeviceBuffer<double> row_change_partials_;
  DeviceBuffer<unsigned> row_change_arrivals_;
  DeviceBuffer<double> beta_change_;
  MappedHostBuffer<int> listed_;
  MappedHostBuffer<double> omega_;       // each problem's factor for its current batch
  MappedHostBuffer<double> last_omega_;  // that of its last sweep, when a group starts
  MappedHostBuffer<int> batch_sweeps_;   // sweeps done of each problem's current batch
  // Where each problem's returned alpha (first B) and beta are: a slot of
  // BatchPotentials.
  MappedHostBuffer<int> result_slots_;
  std::vector<int> batch_length_;  // its length; 0 until its next batch starts
  MappedHostBuffer<double> measures_;
  std::vector<SweepSchedule> schedules_;
  // Every sweep but the first leaves beta's half-step for the next one.
  bool beta_relaxes_ = false;
  GraphCache<SweepGroupShape, SweepGroupState> graphs_;
};

}  // namespace

std::vector<SolveOutcome> solve_sinkhorn_batch(const double* M, const double* a, const double* b, int batch, int n,
                                               int m, double reg, const SinkhornSolveOptions& options,
                                               const BatchSolveControl& control, const double* x0_alpha,
                                               const double* x0_beta, double* alpha, double* beta, double* P,
                                               bool on_device) {
  NvtxRange range("solve_sinkhorn_batch");
  check_arguments(batch, n, m, reg, options);
  const bool stages_plans = P != nullptr && !on_device;
  check_device_memory(static_cast<std::size_t>(batch) * sinkhorn_device_bytes(n, m, !on_device, stages_plans));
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
