#include "splr/sinkhorn_candidate.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "device/device_check.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr_kernel.h"

namespace quelm {

namespace {

// A candidate is a few sweeps beside one iteration; the cap keeps a huge
// count from running for months, as signal mode is capped.
constexpr int kMaxCandidateSweeps = 1000;

}  // namespace

SinkhornCandidate::SinkhornCandidate(const SplrWorkspace& work, DeviceEvent& stream_order)
    // Non-blocking: events order it, and no implicit barrier with the legacy
    // default stream (which may be the driver's) takes its overlap away.
    : work_(work), stream_order_(stream_order), stream_(cudaStreamNonBlocking), scratch_(stream_.get()) {}

SinkhornCandidate::~SinkhornCandidate() { abandon(); }

void SinkhornCandidate::sweep() {
  const SplrProblemArrays& problem = work_.problem;
  double* x = work_.candidate.x;
  const int n = work_.size.n;
  const int m = work_.size.m;
  compute_optimal_beta(problem.M, x, problem.log_ab + n, x + n, work_.reg, n, m, stream_.get());
  compute_optimal_alpha(problem.M, x + n, problem.log_ab, x, work_.reg, n, m, stream_.get());
}

// Normalises the candidate (last entry 0, plan unchanged) and evaluates it,
// in scratch of its own: the driver may be reducing into its partials at the
// same time (the low-rank correction of a fixed-mode iteration).
void SinkhornCandidate::evaluate() {
  const SplrCandidateArrays& candidate = work_.candidate;
  const int n = work_.size.n;
  const int m = work_.size.m;
  shift_gamma(candidate.x, n, m, stream_.get());
  launch_T_objfn_grad(candidate.x, work_.problem.M, work_.problem.ab, work_.reg, n, m, false, true, candidate.grad,
                      objfn_, gnorm_, candidate.sums, work_.plan.Tflatind, candidate.host_partials, stream_.get());
}

void SinkhornCandidate::sweep_fixed(int sweeps) {
  for (int k = 0; k < std::min(sweeps, kMaxCandidateSweeps); ++k) sweep();
  evaluate();
}

void SinkhornCandidate::sweep_until_stopped() {
  for (int sweeps = 0; sweeps < kMaxCandidateSweeps && !stop_requested(); ++sweeps) {
    sweep();
    // Each sweep completes before the flag is read again, so a stop request
    // takes effect within one sweep.
    CUDA_CHECK(cudaStreamSynchronize(stream_.get()));
  }
  evaluate();
}

void SinkhornCandidate::start(int sweeps) {
  // The candidate's alpha from the driver's current beta, queued before the
  // thread's own work on the same stream. Its beta starts as the driver's, so
  // that a signal-mode candidate stopped before its first sweep is still a
  // well-defined point; any sweep overwrites it. beta and the log weights
  // were written on the driver's stream.
  const int n = work_.size.n;
  const int m = work_.size.m;
  double* x = work_.candidate.x;
  stream_order_.order(work_.stream, stream_.get());
  compute_optimal_alpha(work_.problem.M, work_.iterate.beta, work_.problem.log_ab, x, work_.reg, n, m, stream_.get());
  CUDA_CHECK(cudaMemcpyAsync(x + n, work_.iterate.beta, static_cast<std::size_t>(m) * sizeof(double),
                             cudaMemcpyDeviceToDevice, stream_.get()));
  error_ = nullptr;
  const bool signal_mode = sweeps < 0;
  if (signal_mode) stop_flag_.store(false);
  // Failures inside the thread are carried over to the driver, which
  // rethrows them after the join. A new host thread starts on device 0: it
  // must select the caller's device, where the candidate's stream lives.
  int device = 0;
  CUDA_CHECK(cudaGetDevice(&device));
  scratch_.set_deterministic(work_.scratch.deterministic());
  thread_ = std::thread([this, signal_mode, sweeps, device] {
    try {
      const DeviceScratchScope scratch_scope(scratch_);
      CUDA_CHECK(cudaSetDevice(device));
      if (signal_mode) {
        sweep_until_stopped();
      } else {
        sweep_fixed(sweeps);
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  });
}

void SinkhornCandidate::join() {
  // The candidate's last act is a host wait for its stream (its evaluation
  // reads the partials), so after the join its dual vector is complete for
  // the driver's streams and its scratch is free: no event needed.
  if (thread_.joinable()) thread_.join();
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void SinkhornCandidate::finish_signal_mode() {
  // A signal-mode candidate has had the reordering to overlap with.
  if (stop_requested()) return;
  request_stop();
  join();
}

void SinkhornCandidate::abandon() noexcept {
  // It works on the workspace's buffers and on its stream: both must wait.
  request_stop();
  if (thread_.joinable()) thread_.join();
  error_ = nullptr;
}

}  // namespace quelm
