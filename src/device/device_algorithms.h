// Device-wide algorithms of the Hessian sparsification, behind one call shape
// for both device builds: a top-K selection of the largest (key, value)
// pairs, a sort of pairs by key and an inclusive scan.
//
// The selection is ours, not a library's, for what the sparsification needs
// of it. Its result is fixed by the input alone: equal keys are ranked by
// position (the lowest first) and the selected pairs keep their input order,
// so the sparsified Hessian has the same pattern, in the same order, in every
// run and in both builds. A library top-K promises neither: CUB's DeviceTopK
// (not in the toolkit's CCCL 3.0) returns its k pairs in no defined order
// and, by default, any of the keys tied at the k-th place. Both builds choose
// the digits with the same code (RadixSelect) and select with the same
// predicate, where CUB's device algorithms would not build for the CPU at
// all. And its scratch comes from the solve (device_scratch.h), so that a
// solve's iterations allocate nothing for it.
//
// It is a radix select on the order-preserving bits of the keys (one
// histogram pass per 8-bit digit, the digit chosen on the host) followed by a
// stable partition: it reads the keys a few times and never sorts them. The
// cuda build runs it as kernels plus thrust; the host build runs the same
// selection as plain loops over the candidates of each digit, which is much
// cheaper on a CPU than fibers, and keeps the kernel form
// (top_k_pairs_kernels) so that it can be tested there too.
//
// All pointers are device pointers. Failing runtime calls throw
// DeviceError; thrust reports its own failures with
// thrust::system_error (a std::runtime_error).
#pragma once

#include <cstdint>

#include "device/device_runtime.h"

namespace quelm {

// The k largest of the `count` pairs (keys_in[p], values_in[p]), p < count,
// written to keys_out[0, k) and values_out[0, k) in increasing p (a stable
// partition of the input). The values are 64-bit (the Hessian keys) and so
// is count (the plan entries n (m - 1) of a large problem pass 2^31); k,
// the kept entries of a CSR matrix with 32-bit indices, is an int.
//
// Order: keys compare by their IEEE-754 total order (the bit patterns mapped
// to unsigned integers so that integer order is value order): -inf < finite
// negatives < -0 < +0 < finite positives < +inf, with NaNs beyond the
// infinities on the side of their sign bit. Equal keys are ranked by position:
// the pair with the lower p counts as larger. The result is therefore fully
// determined by the input and the same in every run and in both builds.
//
// k <= 0 selects nothing, k >= count selects every pair. Scratch memory comes
// from the scratch installed for `stream` (device_scratch.h), else from
// stream-ordered memory of the call's own. Stream: the work is ordered on
// `stream`, and the call returns after `stream` has drained (each digit is
// chosen on the host), so the outputs are final on return.
void top_k_pairs(const double* keys_in, const std::int64_t* values_in, double* keys_out, std::int64_t* values_out,
                 std::int64_t count, int k, cudaStream_t stream);

// The kernel form of top_k_pairs, with the same contract and result. It is
// what top_k_pairs runs in the cuda build.
void top_k_pairs_kernels(const double* keys_in, const std::int64_t* values_in, double* keys_out,
                         std::int64_t* values_out, std::int64_t count, int k, cudaStream_t stream);

// Sorts the `count` pairs (keys[t], values[t]) by key, ascending. For distinct
// keys the order is fully determined; equal keys keep their input order.
// Scratch as top_k_pairs takes it. Returns after `stream` has drained.
void sort_pairs_by_key(std::int64_t* keys, double* values, int count, cudaStream_t stream);

// out[t] = in[0] + ... + in[t] for t < count; `out` may alias `in`. Queued on
// `stream`, with scratch as top_k_pairs takes it.
void inclusive_sum(const int* in, int* out, int count, cudaStream_t stream);

}  // namespace quelm
