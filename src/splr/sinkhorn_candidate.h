// The Sinkhorn candidate of the SPLR solver: Sinkhorn sweeps from the
// driver's beta on a host thread and a stream of their own, overlapping the
// driver's search direction, then offered to the driver in place of its
// iterate. The candidate's arrays are in the workspace (candidate); its
// thread, its stream and what it found are here.
#pragma once

#include <atomic>
#include <exception>
#include <thread>

#include "device/device_event.h"
#include "device/device_scratch.h"
#include "device/device_stream.h"
#include "splr/splr_workspace.h"

namespace quelm {

class SinkhornCandidate {
 public:
  // `stream_order` orders the candidate's stream after the driver's (beta);
  // the driver's thread is the only one that records it. Both must outlive
  // the candidate.
  SinkhornCandidate(const SplrWorkspace& work, DeviceEvent& stream_order);
  // Abandons a candidate that may still run.
  ~SinkhornCandidate();
  SinkhornCandidate(const SinkhornCandidate&) = delete;
  SinkhornCandidate& operator=(const SinkhornCandidate&) = delete;

  // Starts a candidate from the driver's current beta: signal mode (sweeps
  // until a stop is requested, at most 1000) for a negative count, fixed mode
  // (that many sweeps, at most 1000) otherwise; the count must not be 0. Then
  // the candidate is normalised and evaluated into workspace.candidate,
  // objfn() and gnorm().
  void start(int sweeps);
  // Joins the candidate thread if it runs, and rethrows on this thread what
  // the candidate thread threw. The candidate's device work is complete
  // after the join.
  void join();
  // A signal-mode candidate finishes its current sweep, evaluates itself
  // and is joined; nothing happens otherwise.
  void finish_signal_mode();
  // Stops and joins a candidate that may still run, dropping its failure
  // (for unwinding, where the driver's own failure is on its way out).
  void abandon() noexcept;

  void request_stop() { stop_flag_.store(true); }
  // False only from the start of a signal-mode candidate until its stop.
  bool stop_requested() const { return stop_flag_.load(); }
  bool joinable() const { return thread_.joinable(); }
  cudaStream_t stream() const { return stream_.get(); }
  double objfn() const { return objfn_; }
  double gnorm() const { return gnorm_; }

 private:
  void sweep();
  void evaluate();
  void sweep_until_stopped();
  void sweep_fixed(int sweeps);

  const SplrWorkspace& work_;
  DeviceEvent& stream_order_;
  DeviceStream stream_;
  // The scratch of the candidate's stream (its evaluation's plan-sum
  // partials), installed for its thread; reductions in the driver's mode.
  DeviceScratch scratch_;
  double objfn_ = 0.0;
  double gnorm_ = 0.0;
  std::atomic<bool> stop_flag_{true};
  std::thread thread_;
  std::exception_ptr error_;
};

}  // namespace quelm
