// The totals of per-block partials: the device's must be the host's, bit for
// bit, since a later kernel reads them in place of a host-computed value.
#include <gtest/gtest.h>

#include <vector>

#include "device/device_reduction.h"
#include "device_test_support.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::to_device;
using test_support::to_host;

TEST_F(HostLayerTest, DeviceTotalsAddEachAreaInBlockOrder) {
  constexpr unsigned kQuantities = 3;
  // Values whose sum depends on the order of the additions: 1e16 + 1 rounds
  // back to 1e16, so the total differs from any regrouping of these terms.
  const std::vector<std::vector<double>> areas = {
      {1e16, 1.0, 1.0, -1e16, 3.0}, {0.1, 0.2, 0.3, 0.4, 0.5}, {-2.5, 1e-300, 7.0, -7.0, 2.5}};
  std::vector<double> partials(device_reduction_slots(kQuantities), -1.0);
  const unsigned blocks = 5;
  std::vector<double> expected(kQuantities, 0.0);
  for (unsigned q = 0; q < kQuantities; ++q) {
    for (unsigned b = 0; b < blocks; ++b) {
      partials[reduction_slots(q) + b] = areas[q][b];
      expected[q] += areas[q][b];
    }
  }
  // The slots past `blocks` are not part of the totals.
  partials[reduction_slots(1) + blocks] = 1e300;

  DeviceBuffer<double> device = to_device(partials);
  queue_device_totals(device.data(), kQuantities, blocks, cudaStreamPerThread);
  CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
  const std::vector<double> result = to_host(device);
  for (unsigned q = 0; q < kQuantities; ++q) {
    EXPECT_EQ(result[reduction_slots(kQuantities) + q], expected[q]) << "quantity " << q;
    EXPECT_EQ(partials_total(partials.data(), q, blocks), expected[q]) << "quantity " << q;
  }
  // The partials themselves are left alone.
  for (std::size_t k = 0; k < reduction_slots(kQuantities); ++k) EXPECT_EQ(result[k], partials[k]) << "slot " << k;
}

}  // namespace

}  // namespace quelm
