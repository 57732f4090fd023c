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
#include "sinkhorn/sinkhorn_accelerated.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device/device_reduction.h"
#include "device/nvtx_range.h"
#include "sinkhorn/one_pass_half_steps.h"
#include "sinkhorn/sinkhorn_acceleration_kernels.h"
#include "sinkhorn_bcd_kernel.h"
#include "utils.h"

namespace quelm {
namespace {

// The over-relaxation factor of Lehmann, von Renesse, Sambale and Uschmajew
// ("A note on overrelaxation in the Sinkhorn algorithm", 2022):
// w = 2 / (1 + sqrt(1 - rho)), rho the linear rate of plain Sinkhorn. rho is
// read from the marginal errors once their rate has settled (two windows of
// kWindow sweeps agree); while relaxing with w, an observed rate lambda that
// is slower than the w - 1 of a well-chosen w gives the plain rate back
// through the successive over-relaxation relation
// (lambda + w - 1)^2 = lambda w^2 rho, and w only grows from it. A rate
// faster than that tells nothing (w is at or past the optimum, whose rate is
// w - 1), so w stays.
class RelaxationFactor {
 public:
  double value() const { return omega_; }

  // Errors to observe before the factor may change, at least 1: a batch of
  // sweeps that ends there gives the next sweep the new factor at once.
  int observations_before_change() const {
    const int history = 2 * kWindow + 1 - static_cast<int>(errors_.size());
    const int spacing = 2 * kWindow - sweeps_since_estimate_;
    return std::max({1, history, spacing});
  }

  void observe(double error) {
    errors_.push_back(error);
    if (errors_.size() > static_cast<std::size_t>(2 * kWindow + 1)) errors_.erase(errors_.begin());
    ++sweeps_since_estimate_;
    if (errors_.size() < static_cast<std::size_t>(2 * kWindow + 1) || sweeps_since_estimate_ < 2 * kWindow) return;
    const double earlier = rate(errors_[0], errors_[kWindow]);
    const double recent = rate(errors_[kWindow], errors_[2 * kWindow]);
    if (!(recent < 1.0) || !(std::fabs(recent - earlier) < 0.1 * (1.0 - recent))) return;
    sweeps_since_estimate_ = 0;
    double plain_rate = recent;
    if (omega_ > 1.0) {
      if (!(recent > 1.1 * (omega_ - 1.0))) return;
      plain_rate = (recent + omega_ - 1.0) * (recent + omega_ - 1.0) / (recent * omega_ * omega_);
    }
    // The rate estimate is noisy close to 1, where the factor is most
    // sensitive; the cap keeps w <= 1.82.
    plain_rate = std::min(plain_rate, kMaxPlainRate);
    omega_ = std::max(omega_, 2.0 / (1.0 + std::sqrt(1.0 - plain_rate)));
  }

 private:
  static constexpr int kWindow = 5;
  static constexpr double kMaxPlainRate = 0.99;

  static double rate(double from, double to) { return std::pow(to / from, 1.0 / kWindow); }

  std::vector<double> errors_;
  int sweeps_since_estimate_ = 0;
  double omega_ = 1.0;
};

// Sweeps queued between two waits for their measures, at most. Every sweep
// is still measured (the stop rule, the momentum and the caller's hook see
// each error); only reading the measures waits once per batch. While the
// error falls at a steady rate the batch is half the sweeps that rate
// forecasts to the tolerance, so that a run overshoots its last needed sweep
// by at most a sweep or two and waits about log2 of the forecast times
// instead of once per sweep (a wait costs as much as two passes over a
// 1000 x 1000 M on a data-centre GPU).
constexpr int kMaxBatch = 8;

class MeasureBatches {
 public:
  explicit MeasureBatches(double tol) : tol_(tol) {}

  void observe(double error) {
    errors_.push_back(error);
    if (errors_.size() > kRateSweeps + 1) errors_.erase(errors_.begin());
  }

  // The next batch, at most `limit` (>= 1) sweeps.
  int next(int limit) const {
    if (errors_.size() <= kRateSweeps) return 1;
    const double last = errors_.back();
    const double rate = std::pow(last / errors_.front(), 1.0 / kRateSweeps);
    // A rising or erratic error (the momentum setting in) or one already
    // below tol: one sweep at a time.
    if (!(rate < 1.0) || !(last > tol_)) return 1;
    const double forecast = std::log(tol_ / last) / std::log(rate);
    return static_cast<int>(std::max(1.0, std::min(static_cast<double>(limit), std::floor(forecast / 2.0))));
  }

 private:
  static constexpr std::size_t kRateSweeps = 3;
  double tol_;
  std::vector<double> errors_;  // the last kRateSweeps + 1
};

// Anderson mixing of the beta potentials, the fixed point of
// beta -> argmin_beta f(argmin_alpha f(., beta), .), over the last `memory`
// sweeps: minimise |sum_s c_s r_s| subject to sum_s c_s = 1 over the
// residuals r_s = G(beta_s) - beta_s with a ridge of kRidge times the mean
// squared residual norm, and take sum_s c_s G(beta_s).
//
// Safeguards: plain Sinkhorn never increases f, so a mix after which f (of
// the judged iterate) has increased is rejected. The next beta is then the
// plain step from the last accepted point, the history is cleared, and
// mixing waits 1, 3, 7, ... sweeps after each rejection, so that a problem
// where mixing keeps failing costs at most a few sweeps more than plain
// Sinkhorn.
class AndersonMixer {
 public:
  AndersonMixer(int memory, int len, cudaStream_t stream)
      : memory_(memory),
        len_(len),
        stream_(stream),
        images_(static_cast<std::size_t>(memory) * len, stream),
        residuals_(static_cast<std::size_t>(memory) * len, stream),
        coefficients_(memory, stream),
        gram_(static_cast<std::size_t>(memory) * memory, 0.0),
        coefficients_host_(memory, 0.0) {}

  // Where the next beta half-step writes its result (the next image G).
  double* next_image() const { return slot(next_slot()); }

  // After a sweep whose judged iterate has `beta` and objective
  // `measure.objective`, with G(beta) at next_image(): writes the next beta
  // into `out`.
  void advance(const double* beta, const IterateMeasure& measure, double* partials, double* out) {
    const double rounding = 1e-13 * measure.objective_magnitude;
    if (count_ > 0 && measure.objective > accepted_objective_ + rounding) {
      CUDA_CHECK(cudaMemcpyAsync(out, slot(newest_), bytes(), cudaMemcpyDeviceToDevice, stream_));
      count_ = 0;
      cooldown_ = 2 * cooldown_ + 1;
      wait_ = cooldown_;
      return;
    }
    accepted_objective_ = measure.objective;
    newest_ = next_slot();
    count_ = std::min(count_ + 1, memory_);
    double* residual = residuals_.data() + static_cast<std::size_t>(newest_) * len_;
    anderson_residual(beta, slot(newest_), residual, len_, stream_);
    for (int age = 0; age < count_; ++age) {
      const int s = live_slot(age);
      const double dot =
          compute_dot_prod_cuda(residuals_.data() + static_cast<std::size_t>(s) * len_, residual, partials, len_, stream_);
      gram_[s * memory_ + newest_] = gram_[newest_ * memory_ + s] = dot;
    }
    if (wait_ > 0 || count_ < 2 || !solve_coefficients()) {
      wait_ = std::max(wait_ - 1, 0);
      CUDA_CHECK(cudaMemcpyAsync(out, slot(newest_), bytes(), cudaMemcpyDeviceToDevice, stream_));
      return;
    }
    CUDA_CHECK(cudaMemcpyAsync(coefficients_.data(), coefficients_host_.data(), memory_ * sizeof(double),
                               cudaMemcpyHostToDevice, stream_));
    anderson_mix(images_.data(), coefficients_.data(), memory_, newest_, out, len_, stream_);
  }

 private:
  static constexpr double kRidge = 1e-3;
  static constexpr double kMaxCoefficientSum = 1e4;

  int next_slot() const { return (newest_ + 1) % memory_; }
  int live_slot(int age) const { return (newest_ - age + memory_) % memory_; }
  double* slot(int s) const { return images_.data() + static_cast<std::size_t>(s) * len_; }
  std::size_t bytes() const { return static_cast<std::size_t>(len_) * sizeof(double); }

  // Coefficients of the live slots (0 elsewhere: the mix skips them, so the
  // unused images are never read). False when the system gives no usable
  // mix.
  bool solve_coefficients() {
    const int k = count_;
    std::vector<double> system(static_cast<std::size_t>(k) * k);
    double trace = 0.0;
    for (int p = 0; p < k; ++p) trace += gram_[live_slot(p) * memory_ + live_slot(p)];
    if (!(trace > 0.0) || !std::isfinite(trace)) return false;
    const double ridge = kRidge * trace / k;
    for (int p = 0; p < k; ++p) {
      for (int q = 0; q < k; ++q) system[p * k + q] = gram_[live_slot(p) * memory_ + live_slot(q)];
      system[p * k + p] += ridge;
    }
    // Cholesky of the ridged Gram matrix, then two triangular solves of
    // system * c = 1.
    for (int j = 0; j < k; ++j) {
      double diagonal = system[j * k + j];
      for (int l = 0; l < j; ++l) diagonal -= system[j * k + l] * system[j * k + l];
      if (!(diagonal > 0.0)) return false;
      system[j * k + j] = std::sqrt(diagonal);
      for (int i = j + 1; i < k; ++i) {
        double value = system[i * k + j];
        for (int l = 0; l < j; ++l) value -= system[i * k + l] * system[j * k + l];
        system[i * k + j] = value / system[j * k + j];
      }
    }
    std::vector<double> c(k, 1.0);
    for (int i = 0; i < k; ++i) {
      for (int l = 0; l < i; ++l) c[i] -= system[i * k + l] * c[l];
      c[i] /= system[i * k + i];
    }
    for (int i = k - 1; i >= 0; --i) {
      for (int l = i + 1; l < k; ++l) c[i] -= system[l * k + i] * c[l];
      c[i] /= system[i * k + i];
    }
    double sum = 0.0;
    for (double value : c) sum += value;
    double absolute = 0.0;
    for (double& value : c) absolute += std::fabs(value /= sum);
    if (!std::isfinite(absolute) || absolute > kMaxCoefficientSum) return false;
    std::fill(coefficients_host_.begin(), coefficients_host_.end(), 0.0);
    for (int age = 0; age < k; ++age) coefficients_host_[live_slot(age)] = c[age];
    return true;
  }

  int memory_;
  int len_;
  cudaStream_t stream_;
  DeviceBuffer<double> images_;
  DeviceBuffer<double> residuals_;
  DeviceBuffer<double> coefficients_;
  std::vector<double> gram_;  // memory x memory, by slot
  std::vector<double> coefficients_host_;
  int newest_ = -1;
  int count_ = 0;
  int cooldown_ = 0;
  int wait_ = 0;
  double accepted_objective_ = std::numeric_limits<double>::infinity();
};

void check_arguments(int n, int m, double reg, const SinkhornSolveOptions& options) {
  if (n < 1 || m < 1) throw std::invalid_argument("solve_sinkhorn: M must have at least one row and one column");
  if (!(reg > 0.0) || !std::isfinite(reg)) throw std::invalid_argument("solve_sinkhorn: reg must be positive and finite");
  if (options.max_iter < 0) throw std::invalid_argument("solve_sinkhorn: max_iter must not be negative");
  if (options.acceleration == SinkhornAcceleration::anderson && options.anderson_memory < 1) {
    throw std::invalid_argument("solve_sinkhorn: anderson_memory must be at least 1");
  }
}

}  // namespace

SolveOutcome solve_sinkhorn(const double* M, const double* a, const double* b, int n, int m, double reg,
                            const SinkhornSolveOptions& options, const SolveControl& control, const double* x0,
                            double* dual, double* P, bool on_device) {
  return solve_sinkhorn_on_stream(M, a, b, n, m, reg, options, control, x0, dual, P, on_device, cudaStreamPerThread);
}

SolveOutcome solve_sinkhorn_on_stream(const double* M, const double* a, const double* b, int n, int m, double reg,
                                      const SinkhornSolveOptions& options, const SolveControl& control,
                                      const double* x0, double* dual, double* P, bool on_device,
                                      cudaStream_t stream) {
  NvtxRange range("solve_sinkhorn");
  check_arguments(n, m, reg, options);
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t cols = static_cast<std::size_t>(m);
  const std::size_t cells = rows * cols;
  const cudaMemcpyKind in_kind = on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
  const cudaMemcpyKind out_kind = on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;

  DeviceBuffer<double> M_copy;
  DeviceBuffer<double> weights_copy;
  if (!on_device) {
    M_copy = DeviceBuffer<double>(cells, stream);
    CUDA_CHECK(cudaMemcpyAsync(M_copy.data(), M, cells * sizeof(double), cudaMemcpyHostToDevice, stream));
    weights_copy = DeviceBuffer<double>(rows + cols, stream);
    CUDA_CHECK(cudaMemcpyAsync(weights_copy.data(), a, rows * sizeof(double), cudaMemcpyHostToDevice, stream));
    CUDA_CHECK(
        cudaMemcpyAsync(weights_copy.data() + rows, b, cols * sizeof(double), cudaMemcpyHostToDevice, stream));
    M = M_copy.data();
    a = weights_copy.data();
    b = weights_copy.data() + rows;
  }
  DeviceBuffer<double> log_a(rows, stream);
  DeviceBuffer<double> log_b(cols, stream);
  compute_log_vector_cuda(a, log_a.data(), n, stream);
  compute_log_vector_cuda(b, log_b.data(), m, stream);

  // Three buffers per side, rotated by pointer: the current potential, the
  // next one and the half-step. The iterate last judged finite stays in two
  // of them until a later one replaces it.
  DeviceBuffer<double> alpha_buffers(3 * rows, stream);
  DeviceBuffer<double> beta_buffers(3 * cols, stream);
  double* alpha = alpha_buffers.data();
  double* alpha_next = alpha + rows;
  double* alpha_half = alpha + 2 * rows;
  double* beta = beta_buffers.data();
  double* beta_next = beta + cols;
  double* beta_half = beta + 2 * cols;
  // One area of measure partials per sweep of a batch.
  MappedHostBuffer<double> partials(kMaxBatch * reduction_slots(kMeasureSums));
  const auto area_offset = [](int sweep_in_batch) {
    return static_cast<std::size_t>(sweep_in_batch) * reduction_slots(kMeasureSums);
  };
  const auto measure_area = [&](int sweep_in_batch) { return partials.host_data() + area_offset(sweep_in_batch); };
  const auto device_measure_area = [&](int sweep_in_batch) {
    return partials.device_data() + area_offset(sweep_in_batch);
  };
  // The iterate a batch starts from: the one returned if a later sweep of
  // the batch leaves the finite domain.
  DeviceBuffer<double> batch_start(rows + cols, stream);
  DeviceBuffer<double> relaxation_scratch(device_reduction_slots(kRelaxationSums), stream);
  const OnePassHalfSteps half_steps(n, m, stream);

  if (x0 != nullptr) {
    CUDA_CHECK(cudaMemcpyAsync(alpha, x0, rows * sizeof(double), in_kind, stream));
    CUDA_CHECK(cudaMemcpyAsync(beta, x0 + rows, cols * sizeof(double), in_kind, stream));
  } else {
    CUDA_CHECK(cudaMemsetAsync(alpha, 0, rows * sizeof(double), stream));
    CUDA_CHECK(cudaMemsetAsync(beta, 0, cols * sizeof(double), stream));
  }
  // Every half-step gives a zero weight's potential -inf; starting there too
  // makes the judged iterate's zero-weight rows and columns 0 from the first
  // sweep on, which the measure relies on.
  clear_zero_weight_potentials(a, alpha, n, stream);
  clear_zero_weight_potentials(b, beta, m, stream);

  const SinkhornAcceleration acceleration = options.acceleration;
  RelaxationFactor relaxation;
  std::unique_ptr<AndersonMixer> anderson;
  if (acceleration == SinkhornAcceleration::anderson) anderson = std::make_unique<AndersonMixer>(options.anderson_memory, m, stream);

  SolveOutcome outcome;
  // The returned iterate and whether its measure is known yet.
  const double* result_alpha = alpha;
  const double* result_beta = beta;
  bool measured = false;

  // Leaves a sweep's iterate (alpha_next, beta) for the next sweep's start;
  // `measure` is the sweep's (only Anderson mixing reads it, and its batches
  // are single sweeps).
  const auto advance = [&](const IterateMeasure* measure) {
    switch (acceleration) {
      case SinkhornAcceleration::none:
        std::swap(beta_next, beta_half);
        break;
      case SinkhornAcceleration::momentum:
        if (relaxation.value() > 1.0) {
          queue_safeguarded_relaxation(beta, beta_half, b, relaxation.value(), reg, beta_next, m,
                                       relaxation_scratch.data(), stream);
        } else {
          std::swap(beta_next, beta_half);
        }
        break;
      case SinkhornAcceleration::anderson:
        anderson->advance(beta, *measure, measure_area(0), beta_next);
        break;
    }
    std::swap(alpha, alpha_next);
    std::swap(beta, beta_next);
  };

  MeasureBatches batches(options.tol);
  int done = 0;
  int hook_allows = 1;  // sweeps the caller's hook lets run before it is asked again
  bool stop = false;
  while (!stop && done < options.max_iter) {
    int limit = std::min(kMaxBatch, options.max_iter - done);
    if (options.sweeps_to_keep) limit = std::min(limit, hook_allows);
    // The momentum's first factor is worth having at once; later ones only
    // refine it and may wait for the end of a batch.
    if (acceleration == SinkhornAcceleration::momentum && !(relaxation.value() > 1.0)) {
      limit = std::min(limit, relaxation.observations_before_change());
    }
    const int batch = anderson ? 1 : batches.next(limit);
    if (batch > 1) {
      CUDA_CHECK(cudaMemcpyAsync(batch_start.data(), result_alpha, rows * sizeof(double), cudaMemcpyDeviceToDevice,
                                 stream));
      CUDA_CHECK(cudaMemcpyAsync(batch_start.data() + rows, result_beta, cols * sizeof(double),
                                 cudaMemcpyDeviceToDevice, stream));
    }
    std::array<double, kMaxBatch> omega_used{};
    for (int j = 0; j < batch; ++j) {
      control.poll();
      half_steps.alpha(M, beta, log_a.data(), alpha_half, reg);
      omega_used[j] = relaxation.value();
      const double* alpha_optimum = alpha_half;
      if (omega_used[j] > 1.0) {
        queue_safeguarded_relaxation(alpha, alpha_half, a, omega_used[j], reg, alpha_next, n,
                                     relaxation_scratch.data(), stream);
      } else {
        std::swap(alpha_next, alpha_half);
        alpha_optimum = alpha_next;
      }
      double* beta_optimum = anderson ? anderson->next_image() : beta_half;
      half_steps.beta(M, alpha_next, log_b.data(), beta_optimum, reg);
      queue_iterate_measure(alpha_next, alpha_optimum, a, beta, beta_optimum, b, reg, n, m, device_measure_area(j),
                            stream);
      if (j + 1 < batch) advance(nullptr);
    }
    CUDA_CHECK(cudaStreamSynchronize(stream));

    std::array<IterateMeasure, kMaxBatch> measures{};
    int finite_sweeps = 0;
    for (int j = 0; j < batch; ++j) {
      measures[j] = iterate_measure_total(measure_area(j), reg, n, m);
      if (!std::isfinite(measures[j].marginal_error) || !std::isfinite(measures[j].objective)) break;
      ++finite_sweeps;
    }
    for (int j = 0; j < finite_sweeps; ++j) {
      const int sweep = done + j + 1;
      const IterateMeasure& measure = measures[j];
      control.report(SolveProgress{sweep, measure.marginal_error, measure.objective});
      batches.observe(measure.marginal_error);
      const bool last = j + 1 == batch;
      if (last && (measure.marginal_error < options.tol || sweep == options.max_iter)) break;
      if (options.sweeps_to_keep) {
        hook_allows = options.sweeps_to_keep(sweep, measure.marginal_error, omega_used[j]);
        if (hook_allows <= 0) stop = true;
      }
      if (acceleration == SinkhornAcceleration::momentum) relaxation.observe(measure.marginal_error);
    }
    if (finite_sweeps < batch) {
      // A single sweep left its start in place; a longer batch has its start
      // saved, measured at the end of the previous one.
      if (batch > 1) {
        result_alpha = batch_start.data();
        result_beta = batch_start.data() + rows;
      }
      outcome.niter = done + finite_sweeps + 1;
      outcome.finite = false;
      break;
    }
    done += batch;
    outcome.niter = done;
    result_alpha = alpha_next;
    result_beta = beta;
    measured = true;
    outcome.marginal_error = measures[batch - 1].marginal_error;
    if (outcome.marginal_error < options.tol) {
      outcome.converged = true;
      break;
    }
    if (!stop && done < options.max_iter) advance(&measures[batch - 1]);
  }

  if (!measured) {
    // No sweep produced a finite iterate (max_iter = 0, or the first one
    // already left the domain): the start is returned, measured by its own
    // two half-steps.
    half_steps.alpha(M, result_beta, log_a.data(), alpha_half, reg);
    half_steps.beta(M, result_alpha, log_b.data(), beta_half, reg);
    const IterateMeasure measure = measure_iterate(result_alpha, alpha_half, a, result_beta, beta_half, b, reg, n,
                                                   m, partials.host_data(), stream);
    outcome.marginal_error = measure.marginal_error;
    outcome.finite = outcome.finite && std::isfinite(measure.marginal_error) && std::isfinite(measure.objective);
    outcome.converged = outcome.finite && measure.marginal_error < options.tol;
  }

  if (P != nullptr) {
    if (on_device) {
      queue_transport_plan(M, result_alpha, result_beta, P, reg, n, m, stream);
    } else {
      DeviceBuffer<double> plan(cells, stream);
      queue_transport_plan(M, result_alpha, result_beta, plan.data(), reg, n, m, stream);
      CUDA_CHECK(cudaMemcpyAsync(P, plan.data(), cells * sizeof(double), cudaMemcpyDeviceToHost, stream));
    }
  }
  if (dual != nullptr) {
    CUDA_CHECK(cudaMemcpyAsync(dual, result_alpha, rows * sizeof(double), out_kind, stream));
    CUDA_CHECK(cudaMemcpyAsync(dual + rows, result_beta, cols * sizeof(double), out_kind, stream));
  }
  // The results may still be queued: return once they are in place.
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return outcome;
}

}  // namespace quelm
