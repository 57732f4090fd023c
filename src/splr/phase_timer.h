// Wall-clock timing of the phases of one SPLR solve, for the verbose report.
//
// A disabled timer does nothing at all: no clock read, no device
// synchronisation, no map operation. An enabled one synchronises the whole
// device at every stamp so that queued device work is charged to the phase
// that queued it; that is why only the verbose levels turn it on.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "device/device_runtime.h"

namespace quelm {

struct PhaseTimer {
  bool enabled = false;
  double t_last = 0.0;  // milliseconds since the system clock's epoch
  std::unordered_map<std::string, double> times;

  explicit PhaseTimer(bool on) : enabled(on) {}

  void start() {
    if (enabled) t_last = now_ms();
  }

  // Milliseconds since the previous stamp (or start) go to `key`, replacing
  // what the key held: a report shows the current iteration only.
  void stamp(const std::string& key) {
    if (!enabled) return;
    // Unchecked on purpose: a device failure shows at the solver's next
    // checked call, where it is attributed to the work that failed.
    (void)cudaDeviceSynchronize();
    const double t = now_ms();
    times[key] = t - t_last;
    t_last = t;
  }

  double lookup(const std::string& key) { return enabled ? times[key] : 0.0; }

  static double now_ms() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ns.count()) / 1e6;
  }
};

}  // namespace quelm
