// Wall-clock timing of the phases of one SPLR solve, for the verbose report.
//
// A disabled timer does nothing at all: no clock read, no device
// synchronisation, no map operation. An enabled_ one synchronises the whole
// device at every stamp so that queued device work is charged to the phase
// that queued it; that is why only the verbose levels turn it on.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "device/device_runtime.h"

namespace quelm {

class PhaseTimer {
 public:
  explicit PhaseTimer(bool on) : enabled_(on) {}

  void start() {
    if (enabled_) t_last_ = now_ms();
  }

  // Milliseconds since the previous stamp (or start) go to `key`, replacing
  // what the key held: a report shows the current iteration only.
  void stamp(const std::string& key) {
    if (!enabled_) return;
    // Unchecked on purpose: a device failure shows at the solver's next
    // checked call, where it is attributed to the work that failed.
    (void)cudaDeviceSynchronize();
    const double t = now_ms();
    times_[key] = t - t_last_;
    t_last_ = t;
  }

  // 0 for a phase not stamped (or a disabled timer).
  double lookup(const std::string& key) const {
    if (!enabled_) return 0.0;
    const auto found = times_.find(key);
    return found == times_.end() ? 0.0 : found->second;
  }

 private:
  static double now_ms() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ns.count()) / 1e6;
  }

  bool enabled_ = false;
  double t_last_ = 0.0;  // milliseconds since the system clock's epoch
  std::unordered_map<std::string, double> times_;
};

}  // namespace quelm
