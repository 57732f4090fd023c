// Small helpers of the core library's C++ tests: moving vectors to and from
// device memory, and a fixture that leaves the host layer as it found it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device/mapped_host_cache.h"
#include "hostcuda/control.h"

namespace quelm::test_support {

// T defaults to double so that a braced list of numbers can be passed.
template <class T = double>
DeviceBuffer<T> to_device(const std::vector<T>& host) {
  DeviceBuffer<T> device(host.size());
  if (!host.empty()) {
    CUDA_CHECK(cudaMemcpy(device.data(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
  }
  return device;
}

template <class T>
std::vector<T> to_host(const T* device, std::size_t count) {
  std::vector<T> host(count);
  if (count > 0) CUDA_CHECK(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost));
  return host;
}

template <class T>
std::vector<T> to_host(const DeviceBuffer<T>& device) {
  return to_host(device.data(), device.size());
}

// Live allocations of the host layer once the mapped blocks that this
// thread's solves keep for its next ones are unpinned: what is left is what
// the solves leaked, whatever ran before. The unpinning does not wait for
// the device, so mapped memory given back while queued work still writes it
// makes that work fault (look for it with a synchronisation).
inline std::size_t live_allocations() {
  (void)release_mapped_host_blocks();
  return hostcuda_live_allocations();
}

// Disarms faults and restores the forward thread order around each test, so
// that one failing test cannot leave a fault armed for the next.
class HostLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda_reset_faults();
    hostcuda_set_thread_order(0, 0);
  }
  void TearDown() override {
    hostcuda_reset_faults();
    hostcuda_set_thread_order(0, 0);
  }
};

}  // namespace quelm::test_support
