// Log-domain Sinkhorn with the stop rule on the full marginal error.
//
// One sweep from (alpha, beta):
//   alpha_opt = argmin f(., beta)             half-step, one pass over M
//                                             (one_pass_half_steps.h)
//   alpha'    = alpha + w_a (alpha_opt - alpha)
//   beta_opt  = argmin f(alpha', .)           half-step, one pass over M
//   beta'     = alpha-independent update of beta from beta_opt (plain,
//               relaxed, or an Anderson mix)
// The iterate the stop rule judges is (alpha', beta): its rows sum to
// a exp((alpha' - alpha_opt) / reg) and its columns to
// b exp((beta - beta_opt) / reg), so both marginals come out of the two
// half-steps the sweep makes anyway. Measuring costs a pass over n + m, never
// over M. With w_a = 1 its rows are exact and the rule reads the columns.
// The relaxations' objective safeguard is decided on the device, and the
// measures of several sweeps are read after one wait (MeasureBatches).
// No host decision separates the sweeps of a batch, so a batch is captured
// once as a graph (device/device_graph.h) and launched as one launch
// wherever the same batch comes again: the potentials rotate through their
// buffers, so a graph is kept for each batch length and place of the
// potentials that the run meets, and the momentum factors are read from
// device memory.
#include "sinkhorn/sinkhorn_accelerated.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "api/device_memory_budget.h"
#include "api/plan_summary.h"
#include "api/point_cloud_plan_summary.h"
#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device/device_graph.h"
#include "device/device_inputs.h"
#include "device/device_reduction.h"
#include "device/nvtx_range.h"
#include "sinkhorn/anderson_mixer.h"
#include "sinkhorn/cost_source.h"
#include "sinkhorn/half_step_riders.h"
#include "sinkhorn/measure_batches.h"
#include "sinkhorn/one_pass_half_steps.h"
#include "sinkhorn/sharded_columns.h"
#include "sinkhorn/sinkhorn_acceleration_kernels.h"
#include "sinkhorn/sweep_schedule.h"
#include "sinkhorn_bcd_kernel.h"
#include "utils.h"

namespace quelm {
namespace {

void check_arguments(int n, int m, double reg, const SinkhornSolveOptions& options) {
  if (n < 1 || m < 1) throw std::invalid_argument("solve_sinkhorn: M must have at least one row and one column");
  if (!(reg > 0.0) || !std::isfinite(reg))
    throw std::invalid_argument("solve_sinkhorn: reg must be positive and finite");
  if (options.max_iter < 0) throw std::invalid_argument("solve_sinkhorn: max_iter must not be negative");
  if (options.acceleration == SinkhornAcceleration::anderson && options.anderson_memory < 1) {
    throw std::invalid_argument("solve_sinkhorn: anderson_memory must be at least 1");
  }
}

// The weights as the sweeps read them (device memory), and their logs.
class DeviceWeights {
 public:
  DeviceWeights(const double* a, const double* b, int n, int m, cudaStream_t stream)
      : a_(a), b_(b), log_a_(static_cast<std::size_t>(n), stream), log_b_(static_cast<std::size_t>(m), stream) {
    compute_log_vector_cuda(a, log_a_.data(), n, stream);
    compute_log_vector_cuda(b, log_b_.data(), m, stream);
  }

  const double* a() const { return a_; }
  const double* b() const { return b_; }
  const double* log_a() const { return log_a_.data(); }
  const double* log_b() const { return log_b_.data(); }

 private:
  const double* a_;
  const double* b_;
  DeviceBuffer<double> log_a_;
  DeviceBuffer<double> log_b_;
};

// The result's summary from the pass of the costs' own kind.
PlanSummary summarise(const DenseCosts& costs, const double* alpha, const double* beta, const double* a,
                      const double* b, double reg, int n, int m, double* P, cudaStream_t stream, bool deterministic) {
  return summarise_plan(costs.M, alpha, beta, a, b, reg, n, m, P, stream, deterministic);
}
PlanSummary summarise(const PointCloudCosts& costs, const double* alpha, const double* beta, const double* a,
                      const double* b, double reg, int n, int m, double* P, cudaStream_t stream, bool) {
  return summarise_point_cloud_plan(costs, alpha, beta, a, b, reg, n, m, P, stream);
}

// One area of measure partials per sweep of a batch, in mapped host memory:
// the sweeps write their areas through the device address, the host reads
// them through its own after the batch's wait.
class MeasureAreas {
 public:
  explicit MeasureAreas(cudaStream_t stream) : partials_(kMaxBatch * reduction_slots(kMeasureSums), stream) {}

  double* host(int sweep_in_batch) const { return partials_.host_data() + offset(sweep_in_batch); }
  double* device(int sweep_in_batch) const { return partials_.device_data() + offset(sweep_in_batch); }

 private:
  static std::size_t offset(int sweep_in_batch) {
    return static_cast<std::size_t>(sweep_in_batch) * reduction_slots(kMeasureSums);
  }

  MappedHostBuffer<double> partials_;
};

// Where the potentials of each side are: the current one, the next one and
// the half-step, rotated by pointer from sweep to sweep.
struct SweepPotentials {
  double* alpha = nullptr;
  double* alpha_next = nullptr;
  double* alpha_half = nullptr;
  double* beta = nullptr;
  double* beta_next = nullptr;
  double* beta_half = nullptr;

  bool operator==(const SweepPotentials&) const = default;
};

// The working memory of the sweeps. Three buffers per side: the iterate
// last judged finite stays in two of them until a later one replaces it.
struct SweepWorkspace : SweepPotentials {
  SweepWorkspace(int n, int m, cudaStream_t stream)
      : SweepPotentials(),
        alpha_buffers(3 * static_cast<std::size_t>(n), stream),
        beta_buffers(3 * static_cast<std::size_t>(m), stream),
        measures(stream),
        batch_start(static_cast<std::size_t>(n) + m, stream),
        alpha_change(reduction_slots(kRelaxationSums), stream),
        beta_change(reduction_slots(kRelaxationSums), stream),
        half_steps(n, m, stream) {
    alpha = alpha_buffers.data();
    alpha_next = alpha + static_cast<std::size_t>(n);
    alpha_half = alpha + 2 * static_cast<std::size_t>(n);
    beta = beta_buffers.data();
    beta_next = beta + static_cast<std::size_t>(m);
    beta_half = beta + 2 * static_cast<std::size_t>(m);
  }

  DeviceBuffer<double> alpha_buffers;
  DeviceBuffer<double> beta_buffers;
  MeasureAreas measures;
  // The iterate a batch starts from: the one returned if a later sweep of
  // the batch leaves the finite domain.
  DeviceBuffer<double> batch_start;
  // The relaxation safeguard's per-block sums of each side.
  DeviceBuffer<double> alpha_change;
  DeviceBuffer<double> beta_change;
  const OnePassHalfSteps half_steps;
};

// The momentum factors that a batch's sweeps read on the device: that of
// the sweep before the batch, with which the relaxation of beta that it
// left was decided, and the batch's own. Written before the batch's work,
// and only when they change.
class BatchFactors {
 public:
  explicit BatchFactors(cudaStream_t stream) : device_(2, stream) {}

  void start_batch(double omega, cudaStream_t stream) {
    const std::array<double, 2> next{host_[1], omega};
    if (written_ && next == host_) return;
    host_ = next;
    CUDA_CHECK(cudaMemcpyAsync(device_.data(), host_.data(), sizeof host_, cudaMemcpyHostToDevice, stream));
    written_ = true;
  }

  const double* before_batch() const { return device_.data(); }
  const double* of_batch() const { return device_.data() + 1; }

 private:
  DeviceBuffer<double> device_;
  std::array<double, 2> host_{1.0, 1.0};
  bool written_ = false;
};

// What decides the work of a batch: its length, whether its factor relaxes,
// and the host's side of the sweeps when it starts.
struct BatchShape {
  int sweeps = 0;
  bool relaxes = false;
  SweepPotentials potentials;
  bool beta_relaxes = false;  // the sweep before it left beta to relax
  const double* result_alpha = nullptr;
  const double* result_beta = nullptr;

  bool operator==(const BatchShape&) const = default;
};

// The host's side of the sweeps that a batch leaves.
struct SweepState {
  SweepPotentials potentials;
  bool beta_relaxes = false;
  bool beta_change_summed = false;
};

// One run of the solver: its working memory and the state the sweeps carry
// from batch to batch. The driver below reads as the algorithm: initialise,
// sweep batch after batch while the run goes on, measure the start if no
// sweep gave a finite iterate, write the outputs. `costs` (cost_source.h),
// a and b are device memory; on_device says where the caller's x0, dual and
// P are. With `shards`, the run is one rank's of a solve whose rows are
// sharded over processes (sharded_columns.h): its n rows are its block, and
// its column half-steps and row-spanning sums combine every rank's; it
// writes no plan.
template <class Costs>
class AcceleratedSinkhorn {
 public:
  AcceleratedSinkhorn(const Costs& costs, const double* a, const double* b, int n, int m, double reg,
                      const SinkhornSolveOptions& options, const SolveControl& control, bool on_device,
                      cudaStream_t stream, ShardedColumns* shards = nullptr)
      : n_(n),
        m_(m),
        reg_(reg),
        options_(options),
        control_(control),
        on_device_(on_device),
        stream_(stream),
        costs_(costs),
        weights_(a, b, n, m, stream),
        work_(n, m, stream),
        factors_(stream),
        schedule_(options),
        shards_(shards),
        result_alpha_(work_.alpha),
        result_beta_(work_.beta) {}

  void initialise(const double* x0) {
    if (x0 != nullptr) {
      const cudaMemcpyKind kind = on_device_ ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
      CUDA_CHECK(cudaMemcpyAsync(work_.alpha, x0, rows() * sizeof(double), kind, stream_));
      CUDA_CHECK(cudaMemcpyAsync(work_.beta, x0 + rows(), cols() * sizeof(double), kind, stream_));
    } else {
      CUDA_CHECK(cudaMemsetAsync(work_.alpha, 0, rows() * sizeof(double), stream_));
      CUDA_CHECK(cudaMemsetAsync(work_.beta, 0, cols() * sizeof(double), stream_));
    }
    // Every half-step gives a zero weight's potential -inf; starting there
    // too makes the judged iterate's zero-weight rows and columns 0 from the
    // first sweep on, which the measure relies on.
    clear_zero_weight_potentials(weights_.a(), work_.alpha, n_, stream_);
    clear_zero_weight_potentials(weights_.b(), work_.beta, m_, stream_);
    if (options_.acceleration == SinkhornAcceleration::anderson) {
      anderson_ = std::make_unique<AndersonMixer>(options_.anderson_memory, m_, stream_);
    }
  }

  bool sweeping() const { return schedule_.sweeping(); }

  // Queues the batch's sweeps back to back, waits once, then judges each
  // sweep in order. Anderson mixing decides on the host between sweeps: its
  // batches are single sweeps, launched as they are; so are a sharded run's,
  // whose collectives are host calls.
  void sweep_batch() {
    const int batch = schedule_.next_batch_size();
    const double omega = schedule_.relaxation();
    std::array<double, kMaxBatch> omega_used{};
    std::fill_n(omega_used.begin(), batch, omega);
    for (int j = 0; j < batch; ++j) control_.poll();
    factors_.start_batch(omega, stream_);
    if (anderson_ || shards_ != nullptr) {
      queue_batch(batch, omega > 1.0, stream_);
    } else {
      launch_batch(batch, omega > 1.0);
    }
    CUDA_CHECK(cudaStreamSynchronize(stream_));
    const BatchMeasures measures = read_measures(batch);
    schedule_.observe(measures, omega_used, [this](const SolveProgress& line) { control_.report(line); });
    if (measures.left_finite_domain()) {
      return_last_finite_iterate(measures);
    } else {
      accept(measures);
    }
  }

  bool measured() const { return schedule_.measured(); }

  // No sweep produced a finite iterate (max_iter = 0, or the first one
  // already left the domain): the start is returned, measured by its own
  // two half-steps.
  void measure_start() {
    work_.half_steps.alpha(costs_, result_beta_, weights_.log_a(), work_.alpha_half, reg_);
    IterateMeasure measure;
    if (shards_ != nullptr) {
      // The column half-step carries the measure, as a sweep's does.
      const ColumnMeasure column_measure{
          result_alpha_, work_.alpha_half, weights_.a(), result_beta_, weights_.b(), n_, work_.measures.device(0)};
      shards_->beta(work_.half_steps, costs_, RelaxedRead{result_alpha_}, weights_.log_b(), work_.beta_half, reg_,
                    RelaxationChange{}, column_measure, stream_);
      CUDA_CHECK(cudaStreamSynchronize(stream_));
      measure = iterate_measure_of_sums(ranks_measure_sums(1)[0], reg_);
    } else {
      work_.half_steps.beta(costs_, result_alpha_, weights_.log_b(), work_.beta_half, reg_);
      measure = measure_iterate(result_alpha_, work_.alpha_half, weights_.a(), result_beta_, work_.beta_half,
                                weights_.b(), reg_, n_, m_, work_.measures.host(0), stream_);
    }
    SolveOutcome& outcome = schedule_.outcome();
    outcome.marginal_error = measure.marginal_error;
    outcome.finite = outcome.finite && std::isfinite(measure.marginal_error) && std::isfinite(measure.objective);
    outcome.converged = outcome.finite && measure.marginal_error < options_.tol;
  }

  // Writes the plan (when asked for) in the pass that sums and prices it
  // (api/plan_summary.h), judges the outcome on those sums, and queues the
  // dual of the returned iterate; either output may be null.
  void write_outputs(double* dual, double* P) {
    SolveOutcome& outcome = schedule_.outcome();
    if (P != nullptr || options_.summarise_plan) {
      const bool staged = P != nullptr && !on_device_;
      DeviceBuffer<double> staging(staged ? rows() * cols() : 0, stream_);
      outcome.plan = summarise(costs_, result_alpha_, result_beta_, weights_.a(), weights_.b(), reg_, n_, m_,
                               staged ? staging.data() : P, stream_, options_.deterministic);
      if (staged) {
        CUDA_CHECK(
            cudaMemcpyAsync(P, staging.data(), rows() * cols() * sizeof(double), cudaMemcpyDeviceToHost, stream_));
      }
      outcome.marginal_error = outcome.plan.marginal_error;
      outcome.finite = outcome.finite && std::isfinite(outcome.marginal_error);
      outcome.converged = outcome.finite && outcome.marginal_error < options_.tol;
    }
    if (dual != nullptr) {
      const cudaMemcpyKind kind = on_device_ ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
      CUDA_CHECK(cudaMemcpyAsync(dual, result_alpha_, rows() * sizeof(double), kind, stream_));
      CUDA_CHECK(cudaMemcpyAsync(dual + rows(), result_beta_, cols() * sizeof(double), kind, stream_));
    }
  }

  const SolveOutcome& outcome() const { return schedule_.outcome(); }

 private:
  std::size_t rows() const { return static_cast<std::size_t>(n_); }
  std::size_t cols() const { return static_cast<std::size_t>(m_); }
  unsigned reduction_blocks() const {
    return shards_ != nullptr ? shards_->reduction_blocks() : sweep_reduction_blocks(n_, m_);
  }

  // The measures of the batch's sweeps from their mapped partials, once the
  // stream has drained; a sharded run's summed over the ranks first.
  BatchMeasures read_measures(int batch) {
    if (shards_ == nullptr) {
      return read_batch_measures(
          batch, [this](int j) { return work_.measures.host(j); }, reg_, n_, m_);
    }
    const auto sums = ranks_measure_sums(batch);
    return batch_measures(batch, [&](int j) { return iterate_measure_of_sums(sums[j], reg_); });
  }

  // A sharded run's measure sums of the batch's sweeps, summed over the
  // ranks.
  std::array<std::array<double, kMeasureSums>, kMaxBatch> ranks_measure_sums(int batch) {
    std::array<std::array<double, kMeasureSums>, kMaxBatch> sums{};
    for (int j = 0; j < batch; ++j) sums[j] = measure_sums_total(work_.measures.host(j), reduction_blocks());
    shards_->sum_measures(sums.data(), batch, stream_);
    return sums;
  }

  // The column half-step of a sweep: over this device's rows, or every
  // rank's.
  void column_half_step(const RelaxedRead& alpha, double* out, const RelaxationChange& change,
                        const ColumnMeasure& measure, cudaStream_t stream) {
    if (shards_ != nullptr) {
      shards_->beta(work_.half_steps, costs_, alpha, weights_.log_b(), out, reg_, change, measure, stream);
    } else {
      work_.half_steps.beta(costs_, alpha, weights_.log_b(), out, reg_, change, measure, stream);
    }
  }

  // The batch's work as one graph launch (GraphCache).
  void launch_batch(int batch, bool relaxes) {
    graphs_.run(
        BatchShape{batch, relaxes, work_, beta_relaxes_, result_alpha_, result_beta_}, stream_,
        [&](cudaStream_t s) { queue_batch(batch, relaxes, s); },
        [&] {
          return SweepState{work_, beta_relaxes_, beta_change_summed_};
        },
        [&](const SweepState& after) {
          static_cast<SweepPotentials&>(work_) = after.potentials;
          beta_relaxes_ = after.beta_relaxes;
          beta_change_summed_ = after.beta_change_summed;
        });
  }

  // Queues the batch's sweeps on `stream` (the run's, or one that captures
  // them), the start saved first when a later sweep may leave the domain.
  void queue_batch(int batch, bool relaxes, cudaStream_t stream) {
    if (batch > 1) save_batch_start(stream);
    for (int j = 0; j < batch; ++j) {
      queue_sweep(j, relaxes, work_.measures.device(j), stream);
      if (j + 1 < batch) advance(nullptr);
    }
  }

  void save_batch_start(cudaStream_t stream) {
    CUDA_CHECK(cudaMemcpyAsync(work_.batch_start.data(), result_alpha_, rows() * sizeof(double),
                               cudaMemcpyDeviceToDevice, stream));
    CUDA_CHECK(cudaMemcpyAsync(work_.batch_start.data() + rows(), result_beta_, cols() * sizeof(double),
                               cudaMemcpyDeviceToDevice, stream));
  }

  // Queues sweep `sweep` of the batch from (alpha, beta), relaxing with the
  // batch's factor when it `relaxes`, and its measure into
  // `device_partials`: alpha_next is the relaxed alpha, the beta half-step
  // waits in beta_half (Anderson: the mixer's next image) for advance().
  // The vector work rides on the half-steps (half_step_riders.h): beta's
  // relaxation, left by advance() with the factor of the sweep before, on
  // the row half-step, alpha's on the column one, whose combination also
  // adds up the measure and beta's safeguard for the next sweep, and the
  // row half-step adds up alpha's: a sweep is the half-steps' three
  // launches.
  void queue_sweep(int sweep, bool relaxes, double* device_partials, cudaStream_t stream) {
    SweepWorkspace& w = work_;
    RelaxedRead beta_read{w.beta};
    if (beta_relaxes_) {
      const double* factor = sweep == 0 ? factors_.before_batch() : factors_.of_batch();
      beta_read = RelaxedRead{w.beta_next, w.beta_half, factor, w.beta_change.data(), reduction_blocks(), w.beta};
    }
    beta_relaxes_ = false;
    RelaxationChange alpha_change{};
    if (relaxes) alpha_change = RelaxationChange{w.alpha, weights_.a(), factors_.of_batch(), w.alpha_change.data()};
    w.half_steps.alpha(costs_, beta_read, weights_.log_a(), w.alpha_half, reg_, alpha_change, stream);
    if (relaxes && shards_ != nullptr) shards_->sum_row_change(w.alpha_change.data(), stream);
    const double* alpha_optimum = w.alpha_half;
    RelaxedRead alpha_read{w.alpha_next};
    if (relaxes) {
      // The row half-step leaves one total per sum.
      alpha_read = RelaxedRead{w.alpha, w.alpha_half, factors_.of_batch(), w.alpha_change.data(), 1, w.alpha_next};
    } else {
      std::swap(w.alpha_next, w.alpha_half);
      alpha_optimum = w.alpha_next;
      alpha_read.current = w.alpha_next;
    }
    double* beta_optimum = anderson_ ? anderson_->next_image() : w.beta_half;
    RelaxationChange beta_change{};
    beta_change_summed_ = options_.acceleration == SinkhornAcceleration::momentum && relaxes;
    if (beta_change_summed_) {
      beta_change = RelaxationChange{w.beta, weights_.b(), factors_.of_batch(), w.beta_change.data()};
    }
    const ColumnMeasure measure{w.alpha_next, alpha_optimum, weights_.a(), w.beta, weights_.b(), n_, device_partials};
    column_half_step(alpha_read, beta_optimum, beta_change, measure, stream);
  }

  // Leaves a sweep's iterate (alpha_next, beta) for the next sweep's start;
  // `measure` is the sweep's (only Anderson mixing reads it, and its batches
  // are single sweeps). A sweep relaxes beta with its own factor, even when
  // the batch it ends brings a new one: the relaxed beta is left for the
  // next row half-step to write (into beta, after the swap below) as it
  // reads it from beta_next and beta_half, under the safeguard sums that
  // the column half-step added up.
  void advance(const IterateMeasure* measure) {
    SweepWorkspace& w = work_;
    switch (options_.acceleration) {
      case SinkhornAcceleration::none: std::swap(w.beta_next, w.beta_half); break;
      case SinkhornAcceleration::momentum:
        beta_relaxes_ = beta_change_summed_;
        if (!beta_relaxes_) std::swap(w.beta_next, w.beta_half);
        break;
      case SinkhornAcceleration::anderson: anderson_->advance(w.beta, *measure, w.measures.host(0), w.beta_next); break;
    }
    std::swap(w.alpha, w.alpha_next);
    std::swap(w.beta, w.beta_next);
  }

  // A sweep of the batch left the finite domain. A single sweep left its
  // start in place; a longer batch has its start saved, measured at the end
  // of the previous one.
  void return_last_finite_iterate(const BatchMeasures& measures) {
    if (measures.batch > 1) {
      result_alpha_ = work_.batch_start.data();
      result_beta_ = work_.batch_start.data() + rows();
    }
    schedule_.leave_finite_domain(measures);
  }

  // Every sweep of the batch stayed finite: its last iterate is the result
  // so far, and the next batch starts from it unless the run ends here.
  void accept(const BatchMeasures& measures) {
    schedule_.accept(measures);
    result_alpha_ = work_.alpha_next;
    result_beta_ = work_.beta;
    if (schedule_.sweeping()) advance(&measures.last());
  }

  int n_;
  int m_;
  double reg_;
  const SinkhornSolveOptions& options_;
  const SolveControl& control_;
  bool on_device_;
  cudaStream_t stream_;
  Costs costs_;
  DeviceWeights weights_;
  SweepWorkspace work_;
  BatchFactors factors_;
  SweepSchedule schedule_;
  std::unique_ptr<AndersonMixer> anderson_;
  // The next sweep's row half-step reads beta relaxed, and writes it.
  bool beta_relaxes_ = false;
  // The last sweep added up beta's safeguard sums in work_.beta_change.
  bool beta_change_summed_ = false;
  GraphCache<BatchShape, SweepState> graphs_;
  ShardedColumns* shards_;
  // The returned iterate.
  const double* result_alpha_;
  const double* result_beta_;
};

}  // namespace

SolveOutcome solve_sinkhorn(const double* M, const double* a, const double* b, int n, int m, double reg,
                            const SinkhornSolveOptions& options, const SolveControl& control, const double* x0,
                            double* dual, double* P, bool on_device) {
  return solve_sinkhorn_on_stream(M, a, b, n, m, reg, options, control, x0, dual, P, on_device, cudaStreamPerThread);
}

namespace {

template <class Costs>
SolveOutcome run_sinkhorn(const Costs& costs, const double* a, const double* b, int n, int m, double reg,
                          const SinkhornSolveOptions& options, const SolveControl& control, const double* x0,
                          double* dual, double* P, bool on_device, cudaStream_t stream,
                          ShardedColumns* shards = nullptr) {
  AcceleratedSinkhorn<Costs> run(costs, a, b, n, m, reg, options, control, on_device, stream, shards);
  run.initialise(x0);
  while (run.sweeping()) run.sweep_batch();
  if (!run.measured()) run.measure_start();
  run.write_outputs(dual, P);
  // The results may still be queued: return once they are in place.
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return run.outcome();
}

}  // namespace

SolveOutcome solve_sinkhorn_on_stream(const double* M, const double* a, const double* b, int n, int m, double reg,
                                      const SinkhornSolveOptions& options, const SolveControl& control,
                                      const double* x0, double* dual, double* P, bool on_device, cudaStream_t stream) {
  NvtxRange range("solve_sinkhorn");
  check_arguments(n, m, reg, options);
  check_device_memory(sinkhorn_device_bytes(n, m, !on_device, P != nullptr && !on_device));
  const DeviceInputs inputs(M, a, b, static_cast<std::size_t>(n), static_cast<std::size_t>(m), on_device, stream);
  return run_sinkhorn(DenseCosts{inputs.M(), m}, inputs.a(), inputs.b(), n, m, reg, options, control, x0, dual, P,
                      on_device, stream);
}

namespace {

void check_clouds(const PointClouds& clouds) {
  if (clouds.d < 1) throw std::invalid_argument("solve_sinkhorn_points: points must have at least one coordinate");
  if (!(clouds.scale > 0.0) || !std::isfinite(clouds.scale)) {
    throw std::invalid_argument("solve_sinkhorn_points: the cost's scale must be positive and finite");
  }
}

std::size_t cloud_bytes(const PointClouds& clouds, int n, int m) {
  return (static_cast<std::size_t>(n) + static_cast<std::size_t>(m)) * static_cast<std::size_t>(clouds.d) *
         sizeof(double);
}

// The clouds (x of n points, then y of m) and the weights on the device:
// the clouds travel as one array, as M would.
class CloudInputs {
 public:
  CloudInputs(const PointClouds& clouds, const double* a, const double* b, int n, int m, bool on_device,
              cudaStream_t stream)
      : x_size_(static_cast<std::size_t>(n) * static_cast<std::size_t>(clouds.d)),
        inputs_(clouds.points, a, b,
                DeviceInputs::Counts{x_size_ + static_cast<std::size_t>(m) * static_cast<std::size_t>(clouds.d),
                                     static_cast<std::size_t>(n), static_cast<std::size_t>(m)},
                on_device, stream),
        costs_{inputs_.M(), inputs_.M() + x_size_, clouds.d, clouds.kind, clouds.scale} {}

  const PointCloudCosts& costs() const { return costs_; }
  const double* a() const { return inputs_.a(); }
  const double* b() const { return inputs_.b(); }

 private:
  std::size_t x_size_;
  DeviceInputs inputs_;
  PointCloudCosts costs_;
};

}  // namespace

SolveOutcome solve_sinkhorn_points(const PointClouds& clouds, const double* a, const double* b, int n, int m,
                                   double reg, const SinkhornSolveOptions& options, const SolveControl& control,
                                   const double* x0, double* dual, double* P, bool on_device) {
  NvtxRange range("solve_sinkhorn_points");
  check_arguments(n, m, reg, options);
  check_clouds(clouds);
  const cudaStream_t stream = cudaStreamPerThread;
  // No M: the clouds, when copied, and the plan, when staged.
  check_device_memory(sinkhorn_device_bytes(n, m, false, P != nullptr && !on_device) +
                      (on_device ? 0 : cloud_bytes(clouds, n, m)));
  const CloudInputs inputs(clouds, a, b, n, m, on_device, stream);
  return run_sinkhorn(inputs.costs(), inputs.a(), inputs.b(), n, m, reg, options, control, x0, dual, P, on_device,
                      stream);
}

namespace {

// A sharded run judges the sweeps' own measure: the plan's sums would need
// the columns of every rank.
template <class Costs>
SolveOutcome run_sharded(const Costs& costs, const double* a_rows, const double* b, int rows, int total_rows, int m,
                         double reg, const SinkhornSolveOptions& options, const SolveControl& control,
                         RankCollectives& collectives, const double* x0, double* dual, cudaStream_t stream) {
  if (total_rows < rows || collectives.ranks() < 1 || collectives.rank() < 0 ||
      collectives.rank() >= collectives.ranks()) {
    throw std::invalid_argument("solve_sinkhorn_sharded: the ranks and the total rows must be consistent");
  }
  SinkhornSolveOptions sharded = options;
  sharded.summarise_plan = false;
  ShardedColumns shards(collectives, total_rows, m, stream);
  return run_sinkhorn(costs, a_rows, b, rows, m, reg, sharded, control, x0, dual, nullptr, false, stream, &shards);
}

}  // namespace

SolveOutcome solve_sinkhorn_sharded(const double* M_rows, const double* a_rows, const double* b, int rows,
                                    int total_rows, int m, double reg, const SinkhornSolveOptions& options,
                                    const SolveControl& control, RankCollectives& collectives, const double* x0,
                                    double* dual) {
  NvtxRange range("solve_sinkhorn_sharded");
  check_arguments(rows, m, reg, options);
  check_device_memory(sinkhorn_device_bytes(rows, m, true, false));
  const cudaStream_t stream = cudaStreamPerThread;
  const DeviceInputs inputs(M_rows, a_rows, b, static_cast<std::size_t>(rows), static_cast<std::size_t>(m), false,
                            stream);
  return run_sharded(DenseCosts{inputs.M(), m}, inputs.a(), inputs.b(), rows, total_rows, m, reg, options, control,
                     collectives, x0, dual, stream);
}

SolveOutcome solve_sinkhorn_points_sharded(const PointClouds& clouds, const double* a_rows, const double* b, int rows,
                                           int total_rows, int m, double reg, const SinkhornSolveOptions& options,
                                           const SolveControl& control, RankCollectives& collectives, const double* x0,
                                           double* dual) {
  NvtxRange range("solve_sinkhorn_points_sharded");
  check_arguments(rows, m, reg, options);
  check_clouds(clouds);
  check_device_memory(sinkhorn_device_bytes(rows, m, false, false) + cloud_bytes(clouds, rows, m));
  const cudaStream_t stream = cudaStreamPerThread;
  const CloudInputs inputs(clouds, a_rows, b, rows, m, false, stream);
  return run_sharded(inputs.costs(), inputs.a(), inputs.b(), rows, total_rows, m, reg, options, control, collectives,
                     x0, dual, stream);
}

}  // namespace quelm
