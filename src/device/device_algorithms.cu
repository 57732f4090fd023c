// CCCL comes before the portability header: in the host build the latter
// defines the CUDA built-in names as macros, which CCCL's own sources must
// not see.
#include <thrust/copy.h>
#include <thrust/execution_policy.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/tuple.h>
#if defined(__CUDACC__)
#include <thrust/sort.h>
#include <thrust/system/cuda/execution_policy.h>
#include <cub/device/device_scan.cuh>
#endif

#include "device/device_algorithms.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "device/block_budget.h"
#include "device/device_check.h"
#include "device/device_scratch.h"

namespace quelm {
namespace {

constexpr unsigned kBlock = 256;
constexpr int kDigitBits = 8;
constexpr int kBins = 1 << kDigitBits;
constexpr int kValueDigits = 64 / kDigitBits;

// thrust's algorithms on the scratch's stream, their temporary storage taken
// from the scratch. The cuda policy synchronises the stream before an
// algorithm returns. In the host build thrust runs on the calling thread at
// once, outside any stream's order, with host memory of its own: the caller
// synchronises the stream first, so that the host layer has run the work the
// algorithm reads.
#if defined(__CUDACC__)
auto on(DeviceScratch& scratch) { return thrust::cuda::par(scratch).on(scratch.stream()); }
#else
auto on(DeviceScratch&) { return thrust::device; }
#endif

// The bits of `key` as an unsigned integer whose order is the IEEE total
// order of the doubles: positives get the sign bit set, negatives are
// inverted so that a larger magnitude becomes a smaller integer.
__host__ __device__ __forceinline__ std::uint64_t ordered_bits(double key) {
  std::uint64_t bits;
#if defined(__CUDA_ARCH__)
  bits = static_cast<std::uint64_t>(__double_as_longlong(key));
#else
  std::memcpy(&bits, &key, sizeof bits);
#endif
  return bits ^ ((bits >> 63) != 0 ? ~std::uint64_t{0} : std::uint64_t{1} << 63);
}

// The digits resolved so far. A pair's full sort key is its ordered bits
// followed by its rank last - p (64-bit, as positions are) (so that, among equal keys, the lower
// position ranks higher); these keys are distinct, so the k-th largest is
// unique and the selection needs no tie rule of its own. `*_mask` marks the
// resolved bits, `*_prefix` their values for the pairs still in play.
struct RadixPrefix {
  std::uint64_t value_prefix;
  std::uint64_t value_mask;
  std::uint64_t rank_prefix;
  std::uint64_t rank_mask;
  std::uint64_t last;  // count - 1

  __host__ __device__ bool matches(std::uint64_t value, std::uint64_t rank) const {
    return (value & value_mask) == value_prefix && (rank & rank_mask) == rank_prefix;
  }
  // At or above the prefix on the resolved bits. Pairs in a higher bucket of
  // any earlier digit were counted as selected when that digit was chosen;
  // the final bucket is taken whole.
  __host__ __device__ bool selects(double key, std::int64_t position) const {
    const std::uint64_t value = ordered_bits(key) & value_mask;
    if (value != value_prefix) return value > value_prefix;
    return ((last - static_cast<std::uint64_t>(position)) & rank_mask) >= rank_prefix;
  }
};

__host__ __device__ __forceinline__ unsigned digit_of(std::uint64_t value, std::uint64_t rank, bool on_rank,
                                                      int shift) {
  return static_cast<unsigned>((on_rank ? rank : value) >> shift) & (kBins - 1u);
}

// Chooses one digit per pass, most significant first: the 8 bytes of the
// ordered bits, then as many bytes of the rank as count - 1 needs. Requires
// 1 <= k < count.
class RadixSelect {
 public:
  RadixSelect(std::int64_t count, int k) : remaining_(static_cast<unsigned long long>(k)) {
    prefix_ = RadixPrefix{0, 0, 0, 0, static_cast<std::uint64_t>(count - 1)};
    for (std::uint64_t last = prefix_.last; last != 0; last >>= kDigitBits) ++rank_digits_;
  }

  const RadixPrefix& prefix() const { return prefix_; }
  bool on_rank() const { return pass_ >= kValueDigits; }
  int shift() const {
    return on_rank() ? kDigitBits * (rank_digits_ - 1 - (pass_ - kValueDigits)) : 64 - kDigitBits * (pass_ + 1);
  }

  // Takes the histogram of the current digit over the pairs still in play
  // and keeps the bucket that holds the remaining k-th largest. Returns true
  // when the selection is complete: that bucket is needed whole.
  bool advance(const unsigned long long* bins) {
    unsigned long long above = 0;
    int digit = kBins - 1;
    while (digit >= 0 && above + bins[digit] < remaining_) above += bins[digit--];
    // The pairs in play always outnumber the ones still needed, unless the
    // keys changed between two passes.
    if (digit < 0) throw std::logic_error("top_k_pairs: the keys changed during the selection");
    remaining_ -= above;
    const int s = shift();
    if (on_rank()) {
      prefix_.rank_mask |= static_cast<std::uint64_t>(kBins - 1) << s;
      prefix_.rank_prefix |= static_cast<std::uint64_t>(digit) << s;
    } else {
      prefix_.value_mask |= static_cast<std::uint64_t>(kBins - 1) << s;
      prefix_.value_prefix |= static_cast<std::uint64_t>(digit) << s;
    }
    ++pass_;
    return bins[digit] == remaining_ || pass_ == kValueDigits + rank_digits_;
  }

 private:
  RadixPrefix prefix_{};
  unsigned long long remaining_;
  int pass_ = 0;
  int rank_digits_ = 0;
};

// Histogram of one digit over the pairs that match the prefix: per-block
// counts in shared memory, then one global addition per non-empty bin.
// 64-bit bins: a bin may count more than 2^32 pairs.
__global__ void radix_select_histogram_kernel(const double* keys, std::int64_t count, RadixPrefix prefix, bool on_rank,
                                              int shift, unsigned long long* bins) {
  __shared__ unsigned long long local[kBins];
  for (unsigned t = threadIdx.x; t < kBins; t += blockDim.x) local[t] = 0;
  __syncthreads();
  const std::int64_t stride = static_cast<std::int64_t>(blockDim.x) * gridDim.x;
  for (std::int64_t p = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; p < count; p += stride) {
    const std::uint64_t value = ordered_bits(keys[p]);
    const std::uint64_t rank = prefix.last - static_cast<std::uint64_t>(p);
    if (prefix.matches(value, rank)) atomicAdd(&local[digit_of(value, rank, on_rank, shift)], 1ull);
  }
  __syncthreads();
  for (unsigned t = threadIdx.x; t < kBins; t += blockDim.x) {
    if (local[t] != 0) atomicAdd(&bins[t], local[t]);
  }
}

struct SelectedByPrefix {
  RadixPrefix prefix;
  __host__ __device__ bool operator()(const thrust::tuple<double, std::int64_t>& key_and_position) const {
    return prefix.selects(thrust::get<0>(key_and_position), thrust::get<1>(key_and_position));
  }
};

// k <= 0 and k >= count need no selection. Returns true when it handled the
// call.
bool trivial_selection(const double* keys_in, const std::int64_t* values_in, double* keys_out, std::int64_t* values_out,
                       std::int64_t count, int k, cudaStream_t stream) {
  if (k > 0 && k < count) return false;
  if (k > 0 && count > 0) {
    const std::size_t n = static_cast<std::size_t>(count);
    CUDA_CHECK(cudaMemcpyAsync(keys_out, keys_in, n * sizeof(double), cudaMemcpyDeviceToDevice, stream));
    CUDA_CHECK(cudaMemcpyAsync(values_out, values_in, n * sizeof(std::int64_t), cudaMemcpyDeviceToDevice, stream));
  }
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return true;
}

#if !defined(__CUDACC__)
// The host build's scan, in the order of the stream like CUB's kernels and
// with its tile totals in the scratch as CUB's temporary storage is: one
// thread per tile, so that each kernel is a plain loop on a CPU. Every tile
// is read whole (its total) before any is written, so `out` may alias `in`.
constexpr int kScanTile = 1024;

__global__ void scan_tile_totals_kernel(const int* in, int* totals, int count) {
  for (unsigned tile = blockIdx.x; tile * kScanTile < static_cast<unsigned>(count); tile += gridDim.x) {
    const int end = std::min(count, static_cast<int>(tile + 1) * kScanTile);
    int total = 0;
    for (int t = static_cast<int>(tile) * kScanTile; t < end; ++t) total += in[t];
    totals[tile] = total;
  }
}

// The totals into each tile's offset (an exclusive scan), in place.
__global__ void scan_tile_offsets_kernel(int* totals, int tiles) {
  int running = 0;
  for (int tile = 0; tile < tiles; ++tile) running += std::exchange(totals[tile], running);
}

__global__ void scan_tiles_kernel(const int* in, int* out, const int* offsets, int count) {
  for (unsigned tile = blockIdx.x; tile * kScanTile < static_cast<unsigned>(count); tile += gridDim.x) {
    const int end = std::min(count, static_cast<int>(tile + 1) * kScanTile);
    int running = offsets[tile];
    for (int t = static_cast<int>(tile) * kScanTile; t < end; ++t) {
      running += in[t];
      out[t] = running;
    }
  }
}

// The selection as plain loops: the first digit over every pair, later
// digits over the pairs still in play only, then one partition pass. The
// histogram is leased from the scratch as the kernel form leases it, and
// used once the stream has drained (device memory is host memory here).
void top_k_pairs_loops(const double* keys_in, const std::int64_t* values_in, double* keys_out, std::int64_t* values_out,
                       std::int64_t count, int k, cudaStream_t stream) {
  const ScratchForCall scratch(stream);
  const ScratchLease<unsigned long long> histogram(scratch.get(), kBins);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  RadixSelect select(count, k);
  unsigned long long* const bins = histogram.data();
  std::fill(bins, bins + kBins, 0ull);
  for (std::int64_t p = 0; p < count; ++p) {
    const std::uint64_t rank = select.prefix().last - static_cast<std::uint64_t>(p);
    ++bins[digit_of(ordered_bits(keys_in[p]), rank, false, select.shift())];
  }
  bool done = select.advance(bins);
  std::vector<std::int64_t> in_play;
  if (!done) {
    for (std::int64_t p = 0; p < count; ++p) {
      if (select.prefix().matches(ordered_bits(keys_in[p]), select.prefix().last - static_cast<std::uint64_t>(p))) {
        in_play.push_back(p);
      }
    }
  }
  while (!done) {
    std::fill(bins, bins + kBins, 0ull);
    const bool on_rank = select.on_rank();
    const int shift = select.shift();
    for (const std::int64_t p : in_play) {
      ++bins[digit_of(ordered_bits(keys_in[p]), select.prefix().last - static_cast<std::uint64_t>(p), on_rank, shift)];
    }
    done = select.advance(bins);
    if (!done) {
      const RadixPrefix& prefix = select.prefix();
      std::erase_if(in_play, [&](std::int64_t p) {
        return !prefix.matches(ordered_bits(keys_in[p]), prefix.last - static_cast<std::uint64_t>(p));
      });
    }
  }
  const RadixPrefix& prefix = select.prefix();
  int out = 0;
  for (std::int64_t p = 0; p < count; ++p) {
    if (prefix.selects(keys_in[p], p)) {
      keys_out[out] = keys_in[p];
      values_out[out] = values_in[p];
      ++out;
    }
  }
}
#endif

}  // namespace

void top_k_pairs_kernels(const double* keys_in, const std::int64_t* values_in, double* keys_out,
                         std::int64_t* values_out, std::int64_t count, int k, cudaStream_t stream) {
  if (trivial_selection(keys_in, values_in, keys_out, values_out, count, k, stream)) return;
  RadixSelect select(count, k);
  const ScratchForCall scratch(stream);
  const ScratchLease<unsigned long long> bins(scratch.get(), kBins);
  unsigned long long host_bins[kBins];
  const auto grid = static_cast<unsigned>(std::min<std::int64_t>((count + kBlock - 1) / kBlock, block_budget()));
  for (bool done = false; !done;) {
    CUDA_CHECK(cudaMemsetAsync(bins.data(), 0, sizeof host_bins, stream));
    launch(radix_select_histogram_kernel, dim3(grid), dim3(kBlock), 0, stream, keys_in, count, select.prefix(),
           select.on_rank(), select.shift(), bins.data());
    CUDA_CHECK_LAUNCH();
    CUDA_CHECK(cudaMemcpyAsync(host_bins, bins.data(), sizeof host_bins, cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    done = select.advance(host_bins);
  }
  const auto pairs = thrust::make_zip_iterator(thrust::make_tuple(keys_in, values_in));
  const auto keys_and_positions =
      thrust::make_zip_iterator(thrust::make_tuple(keys_in, thrust::counting_iterator<std::int64_t>(0)));
  const auto out = thrust::make_zip_iterator(thrust::make_tuple(keys_out, values_out));
  thrust::copy_if(on(scratch.get()), pairs, pairs + count, keys_and_positions, out, SelectedByPrefix{select.prefix()});
  CUDA_CHECK(cudaStreamSynchronize(stream));
}

void top_k_pairs(const double* keys_in, const std::int64_t* values_in, double* keys_out, std::int64_t* values_out,
                 std::int64_t count, int k, cudaStream_t stream) {
  if (trivial_selection(keys_in, values_in, keys_out, values_out, count, k, stream)) return;
#if defined(__CUDACC__)
  top_k_pairs_kernels(keys_in, values_in, keys_out, values_out, count, k, stream);
#else
  top_k_pairs_loops(keys_in, values_in, keys_out, values_out, count, k, stream);
#endif
}

void sort_pairs_by_key(std::int64_t* keys, double* values, int count, cudaStream_t stream) {
#if defined(__CUDACC__)
  if (count > 1) {
    const ScratchForCall scratch(stream);
    thrust::stable_sort_by_key(on(scratch.get()), keys, keys + count, values);
  }
  CUDA_CHECK(cudaStreamSynchronize(stream));
#else
  // Not thrust here: the sequential radix sort of the host system orders
  // signed keys as unsigned ones (negative keys last). The pairs are
  // sorted in the scratch, where thrust keeps its temporary storage, once
  // the stream has drained.
  if (count <= 1) {
    CUDA_CHECK(cudaStreamSynchronize(stream));
    return;
  }
  struct KeyValue {
    std::int64_t key;
    double value;
  };
  const ScratchForCall scratch(stream);
  const ScratchLease<KeyValue> lease(scratch.get(), static_cast<std::size_t>(count));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  KeyValue* const pairs = lease.data();
  for (int t = 0; t < count; ++t) pairs[t] = {keys[t], values[t]};
  std::stable_sort(pairs, pairs + count, [](const KeyValue& x, const KeyValue& y) { return x.key < y.key; });
  for (int t = 0; t < count; ++t) {
    keys[t] = pairs[t].key;
    values[t] = pairs[t].value;
  }
#endif
}

void inclusive_sum(const int* in, int* out, int count, cudaStream_t stream) {
  if (count <= 0) return;
#if defined(__CUDACC__)
  std::size_t bytes = 0;
  CUDA_CHECK(cub::DeviceScan::InclusiveSum(nullptr, bytes, in, out, count, stream));
  const ScratchForCall scratch(stream);
  const ScratchLease<unsigned char> temporary(scratch.get(), bytes);
  CUDA_CHECK(cub::DeviceScan::InclusiveSum(temporary.data(), bytes, in, out, count, stream));
#else
  const unsigned tiles = (static_cast<unsigned>(count) + kScanTile - 1) / kScanTile;
  const dim3 grid(std::min(tiles, block_budget()));
  const ScratchForCall scratch(stream);
  const ScratchLease<int> totals(scratch.get(), tiles);
  launch(scan_tile_totals_kernel, grid, dim3(1), 0, stream, in, totals.data(), count);
  CUDA_CHECK_LAUNCH();
  launch(scan_tile_offsets_kernel, dim3(1), dim3(1), 0, stream, totals.data(), static_cast<int>(tiles));
  CUDA_CHECK_LAUNCH();
  launch(scan_tiles_kernel, grid, dim3(1), 0, stream, in, out, totals.data(), count);
  CUDA_CHECK_LAUNCH();
#endif
}

}  // namespace quelm
