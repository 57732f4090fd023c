// Owner of a CUDA event that orders one stream after another.
// Streams of one device run concurrently unless something orders them; an
// event recorded on the producing stream and waited for by the consuming one
// is that order, without making the host wait.
#pragma once

#include "device/device_check.h"

namespace quelm {

class DeviceEvent {
 public:
  // Belongs to the device current now; it can be recorded on that device's
  // streams only. No timing: it is an ordering point, never a clock.
  DeviceEvent() { CUDA_CHECK(cudaEventCreateWithFlags(&event_, cudaEventDisableTiming)); }
  DeviceEvent(const DeviceEvent&) = delete;
  DeviceEvent& operator=(const DeviceEvent&) = delete;
  ~DeviceEvent() { (void)cudaEventDestroy(event_); }

  // Work issued on `consumer` from now on starts after all work issued on
  // `producer` so far. Neither the host nor `producer` waits. The wait
  // captures this record, so the event may be recorded again at once.
  void order(cudaStream_t producer, cudaStream_t consumer) {
    CUDA_CHECK(cudaEventRecord(event_, producer));
    CUDA_CHECK(cudaStreamWaitEvent(consumer, event_, 0));
  }

 private:
  cudaEvent_t event_ = nullptr;
};

}  // namespace quelm
