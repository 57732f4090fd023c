// The cost model the solvers decide with (README "GPU cost model"): a
// modelled time from counted work, never from timings of the running solve.
// Prices are per device: the reference data-centre GPU in the cuda build,
// the CPU of the host device layer in the host build, where every kernel
// runs on the CPU and a decision priced for a GPU picks the slower method.
// The constants are the benchmarks' too: quelm._core.gpu_cost_model hands
// them to bench/gpu_cost_model.py.
//
// Plain C++, no device code.
#pragma once

namespace quelm::cost_model {

struct Prices {
  double bandwidth;                 // bytes per second of a pass over M (8 bytes an entry)
  double fp64_rate;                 // peak float64 operations per second
  double factorization_efficiency;  // the fraction of fp64_rate a sparse Cholesky reaches
  double launch;                    // seconds per kernel launch
  double host_wait;                 // seconds per wait of the host for the device
  double analysis;                  // seconds per symbolic analysis of a new sparsity pattern
};

// An H100 SXM, the current data-centre part: 3.35 TB/s of HBM3, 67 TFLOP/s
// float64 on the tensor cores (dense DGEMM-like supernode updates; 34 on the
// vector units). Small supernodes run far below peak: the factorization is
// priced at 10% of it. A dependent kernel launch costs about 3 us end to end
// on a stream, a wait about 10 us, a cuDSS analysis (reordering on the host,
// then the symbolic phase) about 1 ms on patterns of these sizes.
inline constexpr Prices kDataCentreGpu{3.35e12, 67e12, 0.10, 3e-6, 10e-6, 1e-3};

// The host device layer on the CPU it runs on, calibrated once by
// bench/host_prices.py (a least-squares fit of wall times of solves on this
// machine's CPU against their counted work; README "GPU cost model"). A pass
// over M costs its exponentials, not its bandwidth; the factorization's rate
// is CHOLMOD's achieved rate (efficiency 1: the fit measures it).
inline constexpr Prices kHostLayer{8.0 / 30e-9, 0.88e9, 1.0, 28e-6, 0.0, 2.2e-3};

#if defined(QUELM_DEVICE_HOST)
inline constexpr bool kBuildPricesAreHost = true;
inline constexpr const Prices& kBuildPrices = kHostLayer;
#else
inline constexpr bool kBuildPricesAreHost = false;
inline constexpr const Prices& kBuildPrices = kDataCentreGpu;
#endif

// Whose prices a solve decides with: its build's device, or either device
// whatever the build (to see on the host what a GPU would choose).
enum class PricedFor { build, data_centre, host };

inline const Prices& prices_for(PricedFor device) {
  switch (device) {
    case PricedFor::data_centre: return kDataCentreGpu;
    case PricedFor::host: return kHostLayer;
    case PricedFor::build: break;
  }
  return kBuildPrices;
}

// A pass over the n x m float64 cost matrix.
inline double pass_seconds(const Prices& prices, int n, int m) {
  return 8.0 * static_cast<double>(n) * static_cast<double>(m) / prices.bandwidth;
}

// Flops of a factorization of the adaptive SPLR rule's kept Hessian on an
// n x m problem, which grow with the square of its size: 43 (n + m)^2 fits
// its patterns on point clouds from 200 x 200 to 1000 x 1000 at reg 1e-2 and
// 1e-3 within a factor of two.
inline double adaptive_factorization_flops(int n, int m) {
  const double size = static_cast<double>(n) + static_cast<double>(m);
  return 43.0 * size * size;
}

// A sparse Cholesky factorization of `flops` operations.
inline double factorization_seconds(const Prices& prices, double flops) {
  return flops / (prices.fp64_rate * prices.factorization_efficiency);
}

// A pass over two point clouds (x n x d, y m x d) instead of a stored M: each
// entry's cost is computed where it would be read. The pass reads the points,
// 8 (n + m) d bytes, and each line's point again for every block that walks
// it, which the caches serve; its price is its arithmetic, not its bytes. An
// entry costs d subtractions and d fused multiply-adds (3 d operations), a
// square root for the Euclidean cost, and the log-sum-exp's own work: a
// subtraction, a division, an exponential (about 20 float64 operations: range
// reduction and polynomial) and an addition.
inline constexpr double kLogSumExpEntryFlops = 23.0;
// That arithmetic runs on the vector units, not the tensor cores that
// fp64_rate counts: 34 of the data-centre part's 67 TFLOP/s.
inline constexpr double kVectorShareOfFp64Rate = 34.0 / 67.0;

inline double point_cloud_entry_flops(int d, bool euclidean) {
  return 3.0 * static_cast<double>(d) + (euclidean ? 1.0 : 0.0) + kLogSumExpEntryFlops;
}

inline double point_cloud_pass_bytes(int n, int m, int d) {
  return 8.0 * (static_cast<double>(n) + static_cast<double>(m)) * static_cast<double>(d);
}

// The slower of the pass's arithmetic at the vector units' float64 rate and
// its reads: on a GPU the arithmetic, by far.
inline double point_cloud_pass_seconds(const Prices& prices, int n, int m, int d, bool euclidean) {
  const double compute = static_cast<double>(n) * static_cast<double>(m) * point_cloud_entry_flops(d, euclidean) /
                         (prices.fp64_rate * kVectorShareOfFp64Rate);
  const double reads = point_cloud_pass_bytes(n, m, d) / prices.bandwidth;
  return compute > reads ? compute : reads;
}

}  // namespace quelm::cost_model
