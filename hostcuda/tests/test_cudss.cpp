// The cuDSS calls served by CHOLMOD: object lifetimes and checks, the
// arguments that are served, phase order and pattern checks, the kept
// analysis, several right-hand sides, matrices that are not positive
// definite, fault injection, and a forked child. Solutions are checked by their residual
// against the full symmetric matrix, which does not depend on the factor.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "device/device_runtime.h"
#include "hostcuda/control.h"

namespace {

// A symmetric matrix kept dense for the residual, and the CSR arrays of its
// lower triangle.
struct LowerCsr {
  int n = 0;
  std::vector<double> dense;  // row-major n x n, both triangles
  std::vector<int> rowptr{0};
  std::vector<int> colind;
  std::vector<double> values;
};

LowerCsr lower_csr(int n, const std::vector<double>& dense) {
  LowerCsr m;
  m.n = n;
  m.dense = dense;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      if (dense[i * n + j] != 0.0 || i == j) {
        m.colind.push_back(j);
        m.values.push_back(dense[i * n + j]);
      }
    }
    m.rowptr.push_back(static_cast<int>(m.colind.size()));
  }
  return m;
}

// Diagonally dominant, hence positive definite, with about `density` of the
// off-diagonal entries set.
LowerCsr random_spd(int n, double density, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0), coin(0.0, 1.0);
  std::vector<double> dense(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j)
      if (coin(rng) < density) dense[i * n + j] = dense[j * n + i] = value(rng);
  for (int i = 0; i < n; ++i) {
    double row = 0.0;
    for (int j = 0; j < n; ++j) row += std::fabs(dense[i * n + j]);
    dense[i * n + i] = row + 0.5 + coin(rng);
  }
  return lower_csr(n, dense);
}

// max |A x - b| over every column, relative to max |b|.
double relative_residual(const LowerCsr& m, const std::vector<double>& x, const std::vector<double>& b, int k, int ldx,
                         int ldb) {
  double worst = 0.0, scale = 0.0;
  for (int c = 0; c < k; ++c) {
    for (int i = 0; i < m.n; ++i) {
      double ax = 0.0;
      for (int j = 0; j < m.n; ++j) ax += m.dense[i * m.n + j] * x[c * ldx + j];
      worst = std::max(worst, std::fabs(ax - b[c * ldb + i]));
      scale = std::max(scale, std::fabs(b[c * ldb + i]));
    }
  }
  return worst / scale;
}

// One handle, configuration and data object, destroyed in cuDSS's order.
struct Session {
  cudssHandle_t handle = nullptr;
  cudssConfig_t config = nullptr;
  cudssData_t data = nullptr;
  Session() {
    EXPECT_EQ(cudssCreate(&handle), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssConfigCreate(&config), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssDataCreate(handle, &data), CUDSS_STATUS_SUCCESS);
  }
  ~Session() {
    EXPECT_EQ(cudssDataDestroy(handle, data), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssConfigDestroy(config), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssDestroy(handle), CUDSS_STATUS_SUCCESS);
  }
  // The tests read the solution on the host right after the call, so the
  // call is waited for, as a program must wait before it reads.
  cudssStatus_t run(int phase, cudssMatrix_t a, cudssMatrix_t x = nullptr, cudssMatrix_t b = nullptr) const {
    const cudssStatus_t status = cudssExecute(handle, phase, config, data, a, x, b);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    return status;
  }
};

cudssMatrix_t csr(LowerCsr& m) {
  cudssMatrix_t a = nullptr;
  EXPECT_EQ(cudssMatrixCreateCsr(&a, m.n, m.n, static_cast<std::int64_t>(m.colind.size()), m.rowptr.data(), nullptr,
                                 m.colind.data(), m.values.data(), CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, CUDSS_MTYPE_SPD,
                                 CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO),
            CUDSS_STATUS_SUCCESS);
  return a;
}

cudssMatrix_t dense(std::vector<double>& values, int nrows, int ncols, int ld) {
  cudssMatrix_t d = nullptr;
  EXPECT_EQ(cudssMatrixCreateDn(&d, nrows, ncols, ld, values.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
            CUDSS_STATUS_SUCCESS);
  return d;
}

long long phase_count(int phase) { return hostcuda_cudss_phase_count(phase); }

// A test may choose the work mode; the process's comes back after it.
class Cudss : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda_reset_faults();
    live_ = hostcuda_live_cudss_objects();
    deferred_ = hostcuda_deferred();
  }
  void TearDown() override {
    hostcuda_set_deferred(deferred_);
    hostcuda_reset_faults();
    EXPECT_EQ(hostcuda_live_cudss_objects(), live_) << "a test leaked cuDSS objects";
  }
  std::size_t live_ = 0;
  int deferred_ = 0;
};

TEST_F(Cudss, ObjectsAreCountedAndStaleOrForeignOnesRefused) {
  Session live;
  LowerCsr m = random_spd(4, 0.5, 1);
  cudssMatrix_t a = csr(m);
  ASSERT_EQ(live.run(CUDSS_PHASE_ANALYSIS, a), CUDSS_STATUS_SUCCESS);

  cudssHandle_t h = nullptr, other = nullptr;
  cudssConfig_t c = nullptr;
  cudssData_t d = nullptr;
  const std::size_t before = hostcuda_live_cudss_objects();
  ASSERT_EQ(cudssCreate(&h), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(cudssCreate(&other), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(cudssConfigCreate(&c), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(cudssDataCreate(h, &d), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(hostcuda_live_cudss_objects(), before + 4);

  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  EXPECT_EQ(cudssSetStream(h, s), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(cudssSetStream(h, cudaStreamPerThread), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudssSetStream(h, s), CUDSS_STATUS_INVALID_VALUE) << "a destroyed stream";

  EXPECT_EQ(cudssDataDestroy(other, d), CUDSS_STATUS_INVALID_VALUE) << "d belongs to h";
  EXPECT_EQ(cudssExecute(other, CUDSS_PHASE_FACTORIZATION, live.config, live.data, a, nullptr, nullptr),
            CUDSS_STATUS_INVALID_VALUE)
      << "live.data belongs to live.handle";
  EXPECT_EQ(cudssDestroy(h), CUDSS_STATUS_INVALID_VALUE) << "its data object is alive";

  // Destroyed objects are refused (nothing is created in between, so no new
  // object can take a freed address).
  EXPECT_EQ(cudssDataDestroy(h, d), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(cudssDataDestroy(h, d), CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cudssConfigDestroy(c), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(cudssConfigDestroy(c), CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cudssExecute(live.handle, CUDSS_PHASE_FACTORIZATION, c, live.data, a, nullptr, nullptr),
            CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cudssDestroy(h), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(cudssDestroy(h), CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cudssDestroy(other), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(hostcuda_live_cudss_objects(), before);
  ASSERT_EQ(cudssMatrixDestroy(a), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(live.run(CUDSS_PHASE_FACTORIZATION, a), CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cudssMatrixDestroy(nullptr), CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cudssCreate(nullptr), CUDSS_STATUS_INVALID_VALUE);
}

// cuDSS runs and frees memory on its handle's stream: once that stream is
// destroyed the handle refuses to run or to release its objects, also when
// a new stream has taken the old one's address; bound to a live stream
// again, it lets them go.
TEST_F(Cudss, AHandleWhoseStreamIsDestroyedRefusesToRunOrRelease) {
  LowerCsr m = random_spd(4, 0.5, 2);
  cudssMatrix_t a = csr(m);
  cudaStream_t bound = nullptr, replacement = nullptr;
  {
    Session session;
    ASSERT_EQ(cudaStreamCreate(&bound), cudaSuccess);
    ASSERT_EQ(cudssSetStream(session.handle, bound), CUDSS_STATUS_SUCCESS);
    ASSERT_EQ(cudaStreamDestroy(bound), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&replacement), cudaSuccess);
    EXPECT_EQ(session.run(CUDSS_PHASE_ANALYSIS, a), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cudssDataDestroy(session.handle, session.data), CUDSS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cudssDestroy(session.handle), CUDSS_STATUS_INVALID_VALUE);
    ASSERT_EQ(cudssSetStream(session.handle, replacement), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(session.run(CUDSS_PHASE_ANALYSIS, a), CUDSS_STATUS_SUCCESS);
  }
  ASSERT_EQ(cudaStreamDestroy(replacement), cudaSuccess);
  ASSERT_EQ(cudssMatrixDestroy(a), CUDSS_STATUS_SUCCESS);
}

TEST_F(Cudss, OnlyTheArgumentsQuelmUsesAreServed) {
  int rowptr[3] = {0, 1, 3}, colind[3] = {0, 0, 1};
  double values[3] = {4, 1, 3};
  struct CsrCase {
    const char* what;
    std::int64_t nrows, ncols, nnz;
    bool row_end;
    cudaDataType_t offset, index, value;
    int mtype, mview, base;
    cudssStatus_t expected;
  };
  const CsrCase csr_cases[] = {
      {"served", 2, 2, 3, false, CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, 3, 1, 0, CUDSS_STATUS_SUCCESS},
      {"not square", 2, 3, 3, false, CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, 3, 1, 0, CUDSS_STATUS_INVALID_VALUE},
      {"negative nnz", 2, 2, -1, false, CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, 3, 1, 0, CUDSS_STATUS_INVALID_VALUE},
      {"row ends", 2, 2, 3, true, CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, 3, 1, 0, CUDSS_STATUS_NOT_SUPPORTED},
      {"64-bit offsets", 2, 2, 3, false, static_cast<cudaDataType_t>(24), CUDA_R_32I, CUDA_R_64F, 3, 1, 0,
       CUDSS_STATUS_NOT_SUPPORTED},
      {"float values", 2, 2, 3, false, CUDA_R_32I, CUDA_R_32I, static_cast<cudaDataType_t>(0), 3, 1, 0,
       CUDSS_STATUS_NOT_SUPPORTED},
      {"general matrix", 2, 2, 3, false, CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, 0, 1, 0, CUDSS_STATUS_NOT_SUPPORTED},
      {"upper view", 2, 2, 3, false, CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, 3, 2, 0, CUDSS_STATUS_NOT_SUPPORTED},
      {"one-based", 2, 2, 3, false, CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, 3, 1, 1, CUDSS_STATUS_NOT_SUPPORTED},
  };
  for (const CsrCase& c : csr_cases) {
    cudssMatrix_t a = nullptr;
    EXPECT_EQ(cudssMatrixCreateCsr(&a, c.nrows, c.ncols, c.nnz, rowptr, c.row_end ? rowptr + 1 : nullptr, colind,
                                   values, c.offset, c.index, c.value, static_cast<cudssMatrixType_t>(c.mtype),
                                   static_cast<cudssMatrixViewType_t>(c.mview), static_cast<cudssIndexBase_t>(c.base)),
              c.expected)
        << c.what;
    if (a != nullptr) {
      EXPECT_EQ(cudssMatrixDestroy(a), CUDSS_STATUS_SUCCESS);
    }
  }

  double block[6] = {};
  cudssMatrix_t d = nullptr;
  EXPECT_EQ(cudssMatrixCreateDn(&d, 3, 2, 2, block, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), CUDSS_STATUS_INVALID_VALUE)
      << "ld < nrows";
  EXPECT_EQ(cudssMatrixCreateDn(&d, 3, 2, 3, nullptr, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cudssMatrixCreateDn(&d, 3, 2, 3, block, CUDA_R_64F, static_cast<cudssLayout_t>(1)),
            CUDSS_STATUS_NOT_SUPPORTED)
      << "row-major";
  EXPECT_EQ(d, nullptr);

  cudssConfig_t config = nullptr;
  ASSERT_EQ(cudssConfigCreate(&config), CUDSS_STATUS_SUCCESS);
  int alg = CUDSS_REORDERING_ALG_DEFAULT;
  EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_REORDERING_ALG, &alg, sizeof alg), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_REORDERING_ALG, &alg, 8), CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cudssConfigSet(config, static_cast<cudssConfigParam_t>(1), &alg, sizeof alg), CUDSS_STATUS_INVALID_VALUE);
  alg = 3;
  EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_REORDERING_ALG, &alg, sizeof alg), CUDSS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(cudssConfigDestroy(config), CUDSS_STATUS_SUCCESS);
}

TEST_F(Cudss, SolvesEveryColumnAndReadsOnlyTheLowerTriangle) {
  struct Case {
    int n;
    double density;
    int k, ldb, ldx;
  };
  // Small and very sparse systems take CHOLMOD's simplicial path, dense ones
  // its supernodal path.
  for (const Case& c :
       {Case{1, 0.0, 1, 1, 1}, Case{6, 0.5, 3, 8, 7}, Case{60, 0.02, 2, 60, 60}, Case{300, 0.3, 2, 301, 300}}) {
    LowerCsr m = random_spd(c.n, c.density, 7u + c.n);
    std::mt19937 rng(c.n);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> b(static_cast<std::size_t>(c.ldb) * c.k), x(static_cast<std::size_t>(c.ldx) * c.k, -7.0);
    for (double& v : b) v = value(rng);
    Session s;
    cudssMatrix_t a = csr(m), bd = dense(b, c.n, c.k, c.ldb), xd = dense(x, c.n, c.k, c.ldx);
    ASSERT_EQ(s.run(CUDSS_PHASE_ANALYSIS, a), CUDSS_STATUS_SUCCESS);
    ASSERT_EQ(s.run(CUDSS_PHASE_FACTORIZATION, a), CUDSS_STATUS_SUCCESS);
    ASSERT_EQ(s.run(CUDSS_PHASE_SOLVE, a, xd, bd), CUDSS_STATUS_SUCCESS);
    EXPECT_LT(relative_residual(m, x, b, c.k, c.ldx, c.ldb), 1e-12) << "n = " << c.n;
    if (c.ldx > c.n) {
      EXPECT_EQ(x[c.n], -7.0) << "padding below a column is left alone";
    }

    // The same matrix with garbage above the diagonal: the lower view ignores
    // it, and the factorization and the solution are the same to the bit.
    LowerCsr full = m;
    full.rowptr.assign(1, 0);
    full.colind.clear();
    full.values.clear();
    for (int i = 0; i < c.n; ++i) {
      for (int p = m.rowptr[i]; p < m.rowptr[i + 1]; ++p) {
        full.colind.push_back(m.colind[p]);
        full.values.push_back(m.values[p]);
      }
      if (i + 1 < c.n) {
        full.colind.push_back(c.n - 1);
        full.values.push_back(1e6);
      }
      full.rowptr.push_back(static_cast<int>(full.colind.size()));
    }
    std::vector<double> x_full(x.size(), -7.0);
    Session s2;
    cudssMatrix_t a2 = csr(full), xd2 = dense(x_full, c.n, c.k, c.ldx);
    ASSERT_EQ(s2.run(CUDSS_PHASE_ANALYSIS | CUDSS_PHASE_FACTORIZATION | CUDSS_PHASE_SOLVE, a2, xd2, bd),
              CUDSS_STATUS_SUCCESS)
        << "phases combine in one call";
    EXPECT_LT(relative_residual(m, x_full, b, c.k, c.ldx, c.ldb), 1e-12);
    for (cudssMatrix_t d : {a, bd, xd, a2, xd2}) EXPECT_EQ(cudssMatrixDestroy(d), CUDSS_STATUS_SUCCESS);
  }
}

TEST_F(Cudss, AnalysisIsKeptAcrossFactorizationsOfOnePattern) {
  // Each phase runs within its call, so that a refusal fails that call
  // (QueuedPhaseFailsTheNextCallOnItsData has the deferred form).
  hostcuda_set_deferred(0);
  LowerCsr m = random_spd(40, 0.1, 3);
  std::vector<double> b(40, 1.0), x(40);
  Session s;
  cudssMatrix_t a = csr(m), bd = dense(b, 40, 1, 40), xd = dense(x, 40, 1, 40);

  EXPECT_EQ(s.run(CUDSS_PHASE_FACTORIZATION, a), CUDSS_STATUS_INVALID_VALUE) << "no analysis yet";
  EXPECT_EQ(s.run(CUDSS_PHASE_SYMBOLIC_FACTORIZATION, a), CUDSS_STATUS_INVALID_VALUE) << "no ordering yet";
  const long long reorders = phase_count(CUDSS_PHASE_REORDERING);
  const long long symbolics = phase_count(CUDSS_PHASE_SYMBOLIC_FACTORIZATION);
  const long long factors = phase_count(CUDSS_PHASE_FACTORIZATION);
  ASSERT_EQ(s.run(CUDSS_PHASE_REORDERING, a), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(s.run(CUDSS_PHASE_SOLVE, a, xd, bd), CUDSS_STATUS_INVALID_VALUE) << "not factorized";
  ASSERT_EQ(s.run(CUDSS_PHASE_SYMBOLIC_FACTORIZATION, a), CUDSS_STATUS_SUCCESS);

  // Three factorizations with new values on one analysis.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < m.n; ++i) {
      m.dense[i * m.n + i] += 1.0;
      m.values[m.rowptr[i + 1] - 1] += 1.0;  // the diagonal ends each row
    }
    ASSERT_EQ(s.run(CUDSS_PHASE_FACTORIZATION, a), CUDSS_STATUS_SUCCESS);
    ASSERT_EQ(s.run(CUDSS_PHASE_SOLVE, a, xd, bd), CUDSS_STATUS_SUCCESS);
    EXPECT_LT(relative_residual(m, x, b, 1, 40, 40), 1e-13) << "round " << round;
  }
  EXPECT_EQ(phase_count(CUDSS_PHASE_REORDERING), reorders + 1);
  EXPECT_EQ(phase_count(CUDSS_PHASE_SYMBOLIC_FACTORIZATION), symbolics + 1);
  EXPECT_EQ(phase_count(CUDSS_PHASE_FACTORIZATION), factors + 3);

  for (cudssMatrix_t d : {a, bd, xd}) EXPECT_EQ(cudssMatrixDestroy(d), CUDSS_STATUS_SUCCESS);
}

TEST_F(Cudss, FactorizationOfAnotherPatternNeedsItsOwnAnalysis) {
  // Same n and nnz, different pattern: {(0,0), (1,0), (1,1), (2,2)} and
  // {(0,0), (1,1), (2,0), (2,2)}. A factor of the first does not fit the
  // second.
  LowerCsr first = lower_csr(3, {4, 1, 0, 1, 4, 0, 0, 0, 4});
  LowerCsr second = lower_csr(3, {4, 0, 1, 0, 4, 0, 1, 0, 4});
  ASSERT_EQ(first.colind.size(), second.colind.size());
  // Each phase runs within its call, so that a refusal fails that call
  // (QueuedPhaseFailsTheNextCallOnItsData has the deferred form).
  hostcuda_set_deferred(0);
  std::vector<double> b{1, 2, 3}, x(3);
  Session s;
  cudssMatrix_t a1 = csr(first), a2 = csr(second), bd = dense(b, 3, 1, 3), xd = dense(x, 3, 1, 3);
  const long long reorders = phase_count(CUDSS_PHASE_REORDERING);
  const long long analyses = hostcuda_cudss_analyses();
  ASSERT_EQ(s.run(CUDSS_PHASE_ANALYSIS | CUDSS_PHASE_FACTORIZATION, a1), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(s.run(CUDSS_PHASE_FACTORIZATION, a2), CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(s.run(CUDSS_PHASE_SYMBOLIC_FACTORIZATION, a2), CUDSS_STATUS_INVALID_VALUE)
      << "the ordering was made for the first pattern";
  ASSERT_EQ(s.run(CUDSS_PHASE_REORDERING, a2), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(s.run(CUDSS_PHASE_SYMBOLIC_FACTORIZATION, a2), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(s.run(CUDSS_PHASE_FACTORIZATION | CUDSS_PHASE_SOLVE, a2, xd, bd), CUDSS_STATUS_SUCCESS);
  EXPECT_LT(relative_residual(second, x, b, 1, 3, 3), 1e-15);
  EXPECT_EQ(phase_count(CUDSS_PHASE_REORDERING), reorders + 2);
  // One per call that analysed (the refused one not, the factorization not).
  EXPECT_EQ(hostcuda_cudss_analyses(), analyses + 3);
  EXPECT_EQ(s.run(CUDSS_PHASE_FACTORIZATION, a1), CUDSS_STATUS_INVALID_VALUE) << "now the first one is foreign";
  for (cudssMatrix_t d : {a1, a2, bd, xd}) EXPECT_EQ(cudssMatrixDestroy(d), CUDSS_STATUS_SUCCESS);
}

TEST_F(Cudss, MalformedPatternsAreRefusedAtReordering) {
  struct Case {
    const char* what;
    std::vector<int> rowptr, colind;
  };
  const Case cases[] = {
      {"column out of range", {0, 1, 3}, {0, 0, 2}},        {"negative column", {0, 1, 3}, {0, -1, 1}},
      {"column twice in a row", {0, 1, 3}, {0, 1, 1}},      {"row pointers decrease", {0, 2, 1}, {0, 0, 1}},
      {"row pointers start above 0", {1, 1, 3}, {0, 0, 1}}, {"row pointers end before nnz", {0, 1, 2}, {0, 0, 1}},
  };
  Session s;
  for (Case c : cases) {
    std::vector<double> values(3, 1.0);
    cudssMatrix_t a = nullptr;
    ASSERT_EQ(cudssMatrixCreateCsr(&a, 2, 2, 3, c.rowptr.data(), nullptr, c.colind.data(), values.data(), CUDA_R_32I,
                                   CUDA_R_32I, CUDA_R_64F, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO),
              CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(s.run(CUDSS_PHASE_ANALYSIS, a), CUDSS_STATUS_INVALID_VALUE) << c.what;
    EXPECT_EQ(cudssMatrixDestroy(a), CUDSS_STATUS_SUCCESS);
  }
  // Columns out of order within a row are fine.
  LowerCsr m = random_spd(30, 0.3, 11);
  for (int i = 0; i < m.n; ++i) {
    std::reverse(m.colind.begin() + m.rowptr[i], m.colind.begin() + m.rowptr[i + 1]);
    std::reverse(m.values.begin() + m.rowptr[i], m.values.begin() + m.rowptr[i + 1]);
  }
  std::vector<double> b(30, 1.0), x(30);
  cudssMatrix_t a = csr(m), bd = dense(b, 30, 1, 30), xd = dense(x, 30, 1, 30);
  ASSERT_EQ(s.run(CUDSS_PHASE_ANALYSIS | CUDSS_PHASE_FACTORIZATION | CUDSS_PHASE_SOLVE, a, xd, bd),
            CUDSS_STATUS_SUCCESS);
  EXPECT_LT(relative_residual(m, x, b, 1, 30, 30), 1e-13);
  for (cudssMatrix_t d : {a, bd, xd}) EXPECT_EQ(cudssMatrixDestroy(d), CUDSS_STATUS_SUCCESS);
}

TEST_F(Cudss, MatrixThatIsNotPositiveDefiniteSolvesToNaNAndTheDataRecovers) {
  // The 2 x 2 case takes the simplicial path, the 200 x 200 dense one the
  // supernodal path; in both the last pivot is negative.
  for (int n : {2, 200}) {
    LowerCsr m = random_spd(n, n == 2 ? 1.0 : 0.9, 5);
    const int last = m.rowptr[n] - 1;
    const double good = m.values[last];
    m.values[last] = -good;
    std::vector<double> b(n, 1.0), x(n);
    Session s;
    cudssMatrix_t a = csr(m), bd = dense(b, n, 1, n), xd = dense(x, n, 1, n);
    ASSERT_EQ(s.run(CUDSS_PHASE_ANALYSIS, a), CUDSS_STATUS_SUCCESS);
    ASSERT_EQ(s.run(CUDSS_PHASE_FACTORIZATION, a), CUDSS_STATUS_SUCCESS) << "not a failure of the call";
    ASSERT_EQ(s.run(CUDSS_PHASE_SOLVE, a, xd, bd), CUDSS_STATUS_SUCCESS);
    for (double v : x) EXPECT_TRUE(std::isnan(v)) << "n = " << n;
    m.values[last] = good;
    ASSERT_EQ(s.run(CUDSS_PHASE_FACTORIZATION | CUDSS_PHASE_SOLVE, a, xd, bd), CUDSS_STATUS_SUCCESS);
    EXPECT_LT(relative_residual(m, x, b, 1, n, n), 1e-12) << "n = " << n;
    for (cudssMatrix_t d : {a, bd, xd}) EXPECT_EQ(cudssMatrixDestroy(d), CUDSS_STATUS_SUCCESS);
  }
}

TEST_F(Cudss, EmptySystemAndUnknownPhases) {
  Session s;
  int rowptr[1] = {0};
  cudssMatrix_t a = nullptr, bd = nullptr, xd = nullptr;
  ASSERT_EQ(cudssMatrixCreateCsr(&a, 0, 0, 0, rowptr, nullptr, nullptr, nullptr, CUDA_R_32I, CUDA_R_32I, CUDA_R_64F,
                                 CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO),
            CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(cudssMatrixCreateDn(&bd, 0, 1, 0, nullptr, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(cudssMatrixCreateDn(&xd, 0, 1, 0, nullptr, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(s.run(CUDSS_PHASE_ANALYSIS | CUDSS_PHASE_FACTORIZATION | CUDSS_PHASE_SOLVE, a, xd, bd),
            CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(s.run(0, a), CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(s.run(8, a), CUDSS_STATUS_INVALID_VALUE) << "refactorization is not served";
  EXPECT_EQ(s.run(16, a, xd, bd), CUDSS_STATUS_NOT_SUPPORTED) << "a part of the solve alone";
  EXPECT_EQ(s.run(CUDSS_PHASE_SOLVE, a, nullptr, bd), CUDSS_STATUS_INVALID_VALUE) << "no solution descriptor";
  for (cudssMatrix_t d : {a, bd, xd}) EXPECT_EQ(cudssMatrixDestroy(d), CUDSS_STATUS_SUCCESS);
}

TEST_F(Cudss, InjectedExecutionFaultFailsOnceWithoutEffect) {
  LowerCsr m = random_spd(10, 0.3, 2);
  std::vector<double> b(10, 1.0), x(10, 0.0);
  Session s;
  cudssMatrix_t a = csr(m), bd = dense(b, 10, 1, 10), xd = dense(x, 10, 1, 10);
  ASSERT_EQ(s.run(CUDSS_PHASE_ANALYSIS, a), CUDSS_STATUS_SUCCESS);
  const long long factors = phase_count(CUDSS_PHASE_FACTORIZATION);
  hostcuda_fail_nth_call(HOSTCUDA_CALL_CUDSS_EXECUTE, 2, CUDSS_STATUS_EXECUTION_FAILED);
  ASSERT_EQ(s.run(CUDSS_PHASE_FACTORIZATION, a), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(s.run(CUDSS_PHASE_SOLVE, a, xd, bd), CUDSS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(x, std::vector<double>(10, 0.0)) << "the failed call wrote nothing";
  ASSERT_EQ(s.run(CUDSS_PHASE_SOLVE, a, xd, bd), CUDSS_STATUS_SUCCESS);
  EXPECT_LT(relative_residual(m, x, b, 1, 10, 10), 1e-13);
  EXPECT_EQ(phase_count(CUDSS_PHASE_FACTORIZATION), factors + 1);
  for (cudssMatrix_t d : {a, bd, xd}) EXPECT_EQ(cudssMatrixDestroy(d), CUDSS_STATUS_SUCCESS);
}

// In deferred mode a factorization runs when its stream does, after its call
// has returned success; its refusal comes back from the next call on the same
// data object, which then does nothing, and the data stays usable.
TEST_F(Cudss, QueuedPhaseFailsTheNextCallOnItsData) {
  hostcuda_set_deferred(1);
  LowerCsr m = random_spd(8, 0.4, 6);
  std::vector<double> b(8, 1.0), x(8, 0.0);
  Session s;
  cudssMatrix_t a = csr(m), bd = dense(b, 8, 1, 8), xd = dense(x, 8, 1, 8);
  const long long reorders = phase_count(CUDSS_PHASE_REORDERING);
  EXPECT_EQ(s.run(CUDSS_PHASE_FACTORIZATION, a), CUDSS_STATUS_SUCCESS) << "queued: no analysis checked yet";
  EXPECT_EQ(s.run(CUDSS_PHASE_ANALYSIS, a), CUDSS_STATUS_INVALID_VALUE) << "the factorization's refusal";
  EXPECT_EQ(phase_count(CUDSS_PHASE_REORDERING), reorders) << "the call that reports it does nothing";
  ASSERT_EQ(s.run(CUDSS_PHASE_ANALYSIS, a), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(s.run(CUDSS_PHASE_FACTORIZATION | CUDSS_PHASE_SOLVE, a, xd, bd), CUDSS_STATUS_SUCCESS);
  EXPECT_LT(relative_residual(m, x, b, 1, 8, 8), 1e-13);
  for (cudssMatrix_t d : {a, bd, xd}) EXPECT_EQ(cudssMatrixDestroy(d), CUDSS_STATUS_SUCCESS);
}

// CHOLMOD's supernodal factorization of a dense system runs OpenMP parallel
// regions; a child forked afterwards must factorize too, not wait for the
// parent's OpenMP threads, which it does not have. The child's alarm turns a
// hang into a failure.
TEST_F(Cudss, ForkedChildFactorizesAfterTheParentDid) {
  LowerCsr m = random_spd(300, 0.3, 11);
  std::vector<double> b(300, 1.0), x(300, 0.0);
  const auto factorize_and_solve = [&] {
    Session s;
    cudssMatrix_t a = csr(m), bd = dense(b, 300, 1, 300), xd = dense(x, 300, 1, 300);
    const bool solved = s.run(CUDSS_PHASE_ANALYSIS, a) == CUDSS_STATUS_SUCCESS &&
                        s.run(CUDSS_PHASE_FACTORIZATION | CUDSS_PHASE_SOLVE, a, xd, bd) == CUDSS_STATUS_SUCCESS;
    for (cudssMatrix_t d : {a, bd, xd}) cudssMatrixDestroy(d);
    return solved && relative_residual(m, x, b, 1, 300, 300) < 1e-12;
  };
  ASSERT_TRUE(factorize_and_solve());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    std::fill(x.begin(), x.end(), 0.0);
    _exit(factorize_and_solve() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung (ended by signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's factorization failed";
  EXPECT_TRUE(factorize_and_solve()) << "the parent goes on after the fork";
}

}  // namespace
