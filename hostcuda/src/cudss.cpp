// The cuDSS calls of Quelm served by CHOLMOD.
//
// Every object is registered while it lives, so that a call with a destroyed
// or foreign object returns CUDSS_STATUS_INVALID_VALUE instead of touching
// freed memory (unless a new object of the same kind has taken its address),
// and tests can count what is left. The CSR arrays of the
// caller are wrapped, never copied: CSR row i of the lower triangle is CSC
// column i of the upper triangle of the same symmetric matrix, which CHOLMOD
// reads with stype = +1 (it then ignores what lies below the diagonal of the
// CSC view, exactly the entries that the lower-triangle view ignores).
#include "hostcuda/cudss.h"

#include <cholmod.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "stream_order.h"

struct hostcuda_cudss_handle {
  cholmod_common common;
  // The bound stream, and its identity when it was bound: cuDSS works and
  // frees memory on it, so a handle whose stream is gone refuses to run or
  // to release anything.
  cudaStream_t stream = nullptr;
  std::uint64_t stream_identity = hostcuda::detail::stream_identity(nullptr);
  std::size_t data_objects = 0;  // guarded by registry_mutex
};

struct hostcuda_cudss_config {
  int reordering_alg = CUDSS_REORDERING_ALG_DEFAULT;
};

struct hostcuda_cudss_matrix {
  bool sparse = false;
  std::int64_t nrows = 0;
  std::int64_t ncols = 0;
  std::int64_t nnz = 0;  // sparse only
  std::int64_t ld = 0;   // dense only
  // The caller's arrays. cuDSS takes them all as const yet writes a solution
  // through its descriptor, and CHOLMOD takes non-const pointers that it does
  // not write through: the constness is dropped once, here.
  int* row_start = nullptr;
  int* col_indices = nullptr;
  double* values = nullptr;
};

struct hostcuda_cudss_data {
  enum class Stage { empty, ordered, analysed, factorized };

  cudssHandle_t owner = nullptr;
  Stage stage = Stage::empty;
  // The failure of a phase that ran queued behind the call (deferred mode),
  // returned by the next execution on this object.
  std::atomic<int> queued_failure{CUDSS_STATUS_SUCCESS};
  // The pattern that the ordering was computed for; later phases must see the
  // same one.
  int n = 0;
  std::vector<int> rowptr;
  std::vector<int> colind;
  bool sorted = false;
  std::vector<int> perm;
  cholmod_factor* factor = nullptr;  // symbolic after the analysis, numeric after a factorization
  bool positive_definite = false;
  // CHOLMOD's counts for the analysed pattern: one numeric factorization's
  // floating-point operations and the nonzeros of its factor L.
  double factor_flops = 0.0;
  double factor_nonzeros = 0.0;
  // Solve workspace, kept so that repeated solves do not allocate.
  cholmod_dense* x = nullptr;
  cholmod_dense* y = nullptr;
  cholmod_dense* e = nullptr;

  void free_cholmod_objects(cholmod_common* common) {
    cholmod_free_factor(&factor, common);
    cholmod_free_dense(&x, common);
    cholmod_free_dense(&y, common);
    cholmod_free_dense(&e, common);
  }
};

namespace {

enum class Kind { handle, config, data, matrix };

std::mutex registry_mutex;
std::unordered_map<const void*, Kind> registry;

std::atomic<long long> reorderings{0};
std::atomic<long long> symbolic_factorizations{0};
std::atomic<long long> factorizations{0};
std::atomic<double> factorization_flops{0.0};
std::atomic<double> factor_nonzeros{0.0};
std::atomic<long long> solves{0};
// Calls that ran analysis phases to success: what a GPU pays a host-side
// analysis for (a reordering and a symbolic factorization, as one call or
// two, each waits for the device and works on the host).
std::atomic<long long> analyses{0};

bool is_live(const void* object, Kind kind) {
  if (object == nullptr) return false;
  std::lock_guard<std::mutex> lock(registry_mutex);
  const auto it = registry.find(object);
  return it != registry.end() && it->second == kind;
}

void register_object(const void* object, Kind kind) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  registry.emplace(object, kind);
}

// Removes `object` if it is a live object of `kind`.
bool unregister_object(const void* object, Kind kind) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  const auto it = registry.find(object);
  if (it == registry.end() || it->second != kind) return false;
  registry.erase(it);
  return true;
}

cudssStatus_t status_of(const cholmod_common& common) {
  switch (common.status) {
    case CHOLMOD_OUT_OF_MEMORY:
    case CHOLMOD_TOO_LARGE: return CUDSS_STATUS_ALLOC_FAILED;
    case CHOLMOD_INVALID: return CUDSS_STATUS_INVALID_VALUE;
    case CHOLMOD_NOT_INSTALLED: return CUDSS_STATUS_NOT_SUPPORTED;
    default: return CUDSS_STATUS_EXECUTION_FAILED;
  }
}

// Row pointers from 0 to nnz and non-decreasing, column indices in [0, n) and
// no index twice in a row: anything else would make CHOLMOD read or write
// outside the arrays, or sum what cuDSS might not.
bool valid_pattern(const hostcuda_cudss_matrix& a, bool* sorted) {
  const int n = static_cast<int>(a.nrows);
  const int* rp = a.row_start;
  const int* ci = a.col_indices;
  if (rp[0] != 0 || rp[n] != a.nnz) return false;
  std::vector<int> last_row_of(static_cast<std::size_t>(n), -1);
  bool in_order = true;
  for (int i = 0; i < n; ++i) {
    if (rp[i + 1] < rp[i]) return false;
    int previous = -1;
    for (int k = rp[i]; k < rp[i + 1]; ++k) {
      const int c = ci[k];
      if (c < 0 || c >= n || last_row_of[c] == i) return false;
      last_row_of[c] = i;
      if (c < previous) in_order = false;
      previous = c;
    }
  }
  *sorted = in_order;
  return true;
}

bool same_pattern(const hostcuda_cudss_data& d, const hostcuda_cudss_matrix& a) {
  if (a.nrows != d.n || a.nnz != static_cast<std::int64_t>(d.colind.size())) return false;
  return std::equal(d.rowptr.begin(), d.rowptr.end(), a.row_start) &&
         std::equal(d.colind.begin(), d.colind.end(), a.col_indices);
}

// The caller's arrays as CHOLMOD's upper-triangle CSC matrix.
cholmod_sparse upper_csc_view(const hostcuda_cudss_matrix& a, bool sorted) {
  cholmod_sparse s{};
  s.nrow = static_cast<std::size_t>(a.nrows);
  s.ncol = static_cast<std::size_t>(a.ncols);
  s.nzmax = static_cast<std::size_t>(a.nnz);
  s.p = a.row_start;
  s.i = a.col_indices;
  s.x = a.values;
  s.stype = 1;
  s.itype = CHOLMOD_INT;
  s.xtype = CHOLMOD_REAL;
  s.dtype = CHOLMOD_DOUBLE;
  s.sorted = sorted ? 1 : 0;
  s.packed = 1;
  return s;
}

cudssStatus_t reorder(hostcuda_cudss_handle& h, hostcuda_cudss_data& d, const hostcuda_cudss_matrix& a) {
  bool sorted = false;
  if (!valid_pattern(a, &sorted)) return CUDSS_STATUS_INVALID_VALUE;
  // A new ordering invalidates whatever was analysed before.
  d.free_cholmod_objects(&h.common);
  d.stage = hostcuda_cudss_data::Stage::empty;
  const int n = static_cast<int>(a.nrows);
  d.rowptr.assign(a.row_start, a.row_start + n + 1);
  d.colind.assign(a.col_indices, a.col_indices + a.nnz);
  d.n = n;
  d.sorted = sorted;
  d.perm.assign(static_cast<std::size_t>(n), 0);
  if (n > 0) {
    cholmod_sparse s = upper_csc_view(a, sorted);
    if (!cholmod_amd(&s, nullptr, 0, d.perm.data(), &h.common)) return status_of(h.common);
  }
  d.stage = hostcuda_cudss_data::Stage::ordered;
  ++reorderings;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t symbolic(hostcuda_cudss_handle& h, hostcuda_cudss_data& d, const hostcuda_cudss_matrix& a) {
  if (d.stage == hostcuda_cudss_data::Stage::empty || !same_pattern(d, a)) return CUDSS_STATUS_INVALID_VALUE;
  d.free_cholmod_objects(&h.common);
  d.stage = hostcuda_cudss_data::Stage::ordered;
  if (d.n > 0) {
    // Exactly the ordering of the reordering phase, postordered.
    h.common.nmethods = 1;
    h.common.method[0].ordering = CHOLMOD_GIVEN;
    h.common.postorder = 1;
    cholmod_sparse s = upper_csc_view(a, d.sorted);
    d.factor = cholmod_analyze_p(&s, d.perm.data(), nullptr, 0, &h.common);
    if (d.factor == nullptr) return status_of(h.common);
    d.factor_flops = h.common.fl;
    d.factor_nonzeros = h.common.lnz;
  }
  d.stage = hostcuda_cudss_data::Stage::analysed;
  ++symbolic_factorizations;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t factorize(hostcuda_cudss_handle& h, hostcuda_cudss_data& d, const hostcuda_cudss_matrix& a) {
  if (d.stage < hostcuda_cudss_data::Stage::analysed || !same_pattern(d, a)) return CUDSS_STATUS_INVALID_VALUE;
  d.stage = hostcuda_cudss_data::Stage::analysed;
  d.positive_definite = true;
  if (d.n > 0) {
    cholmod_sparse s = upper_csc_view(a, d.sorted);
    if (!cholmod_factorize(&s, d.factor, &h.common) || h.common.status < CHOLMOD_OK) return status_of(h.common);
    d.positive_definite = h.common.status != CHOLMOD_NOT_POSDEF;
  }
  d.stage = hostcuda_cudss_data::Stage::factorized;
  ++factorizations;
  factorization_flops.fetch_add(d.factor_flops);
  factor_nonzeros.fetch_add(d.factor_nonzeros);
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t solve(hostcuda_cudss_handle& h, hostcuda_cudss_data& d, const hostcuda_cudss_matrix& x,
                    const hostcuda_cudss_matrix& b) {
  if (d.stage != hostcuda_cudss_data::Stage::factorized || b.nrows != d.n || x.nrows != d.n || b.ncols != x.ncols)
    return CUDSS_STATUS_INVALID_VALUE;
  const std::size_t n = static_cast<std::size_t>(d.n);
  const std::size_t k = static_cast<std::size_t>(b.ncols);
  if (n > 0 && k > 0) {
    const std::size_t ldx = static_cast<std::size_t>(x.ld);
    if (!d.positive_definite) {
      // No Cholesky factor exists: say so in every entry rather than return
      // the partial substitution through a failed pivot.
      for (std::size_t c = 0; c < k; ++c) std::fill_n(x.values + c * ldx, n, std::numeric_limits<double>::quiet_NaN());
    } else {
      cholmod_dense rhs{};
      rhs.nrow = n;
      rhs.ncol = k;
      rhs.d = static_cast<std::size_t>(b.ld);
      rhs.nzmax = rhs.d * k;
      rhs.x = b.values;
      rhs.xtype = CHOLMOD_REAL;
      rhs.dtype = CHOLMOD_DOUBLE;
      if (!cholmod_solve2(CHOLMOD_A, d.factor, &rhs, nullptr, &d.x, nullptr, &d.y, &d.e, &h.common))
        return status_of(h.common);
      // The solution goes through CHOLMOD's own buffer: it may reallocate its
      // output, which must never be the caller's memory. It also makes x == b
      // safe.
      const double* solution = static_cast<const double*>(d.x->x);
      for (std::size_t c = 0; c < k; ++c) std::memcpy(x.values + c * ldx, solution + c * d.x->d, n * sizeof(double));
    }
  }
  ++solves;
  return CUDSS_STATUS_SUCCESS;
}

constexpr int kPhaseSolve = CUDSS_PHASE_SOLVE;
constexpr int kKnownPhases =
    CUDSS_PHASE_REORDERING | CUDSS_PHASE_SYMBOLIC_FACTORIZATION | CUDSS_PHASE_FACTORIZATION | kPhaseSolve;

// The bound stream, or null when it has been destroyed since binding.
CUstream_st* bound_stream(const hostcuda_cudss_handle& h) {
  if (hostcuda::detail::stream_identity(h.stream) != h.stream_identity) return nullptr;
  return hostcuda::detail::resolve_stream(h.stream);
}

// Why the phases would fault on the device memory they reach (the matrix's
// arrays, and the solution's and right-hand side's when solving), as a kernel
// faults on its pointer arguments: stream-ordered memory outside its span in
// stream order, or freed mapped memory. Empty when fine.
std::string memory_fault(int phase, const hostcuda_cudss_matrix& input, const hostcuda_cudss_matrix& solution,
                         const hostcuda_cudss_matrix& rhs) {
  const void* reached[] = {input.row_start, input.col_indices, input.values,
                           (phase & kPhaseSolve) != 0 ? solution.values : nullptr,
                           (phase & kPhaseSolve) != 0 ? rhs.values : nullptr};
  for (const void* pointer : reached) {
    if (pointer == nullptr) continue;
    if (std::string why = hostcuda::detail::stream_order_fault(pointer); !why.empty()) return "a cuDSS phase " + why;
  }
  return {};
}

// The phases themselves, on copies of the descriptors: a caller may replace
// a descriptor as soon as the call returns, as cuDSS allows. A phase that
// reaches memory it may not faults the stream's device, as a device read
// would.
cudssStatus_t run_phases(hostcuda_cudss_handle& h, hostcuda_cudss_data& d, int phase,
                         const hostcuda_cudss_matrix& input, const hostcuda_cudss_matrix& solution,
                         const hostcuda_cudss_matrix& rhs, int device) {
  if (const std::string fault = memory_fault(phase, input, solution, rhs); !fault.empty()) {
    hostcuda::detail::poison_device(device, cudaErrorIllegalAddress, fault + " on device " + std::to_string(device));
    return CUDSS_STATUS_EXECUTION_FAILED;
  }
  cudssStatus_t status = CUDSS_STATUS_SUCCESS;
  if (phase & CUDSS_PHASE_REORDERING) status = reorder(h, d, input);
  if (status == CUDSS_STATUS_SUCCESS && (phase & CUDSS_PHASE_SYMBOLIC_FACTORIZATION)) status = symbolic(h, d, input);
  if (status == CUDSS_STATUS_SUCCESS && (phase & CUDSS_PHASE_FACTORIZATION)) status = factorize(h, d, input);
  if (status == CUDSS_STATUS_SUCCESS && (phase & kPhaseSolve)) status = solve(h, d, solution, rhs);
  return status;
}

cudssStatus_t execute(cudssHandle_t handle, int phase, cudssConfig_t config, cudssData_t data, cudssMatrix_t input,
                      cudssMatrix_t solution, cudssMatrix_t rhs) {
  if (!is_live(handle, Kind::handle) || !is_live(config, Kind::config) || !is_live(data, Kind::data) ||
      data->owner != handle)
    return CUDSS_STATUS_INVALID_VALUE;
  if (phase == 0 || (phase & ~kKnownPhases) != 0) return CUDSS_STATUS_INVALID_VALUE;
  // The solve's sub-phases one at a time are not served.
  if ((phase & kPhaseSolve) != 0 && (phase & kPhaseSolve) != kPhaseSolve) return CUDSS_STATUS_NOT_SUPPORTED;
  CUstream_st* stream = bound_stream(*handle);
  if (stream == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  cudaError_t injected = cudaSuccess;
  if (hostcuda::detail::injected_fault(HOSTCUDA_CALL_CUDSS_EXECUTE, &injected))
    return static_cast<cudssStatus_t>(injected);
  if (!is_live(input, Kind::matrix) || !input->sparse) return CUDSS_STATUS_INVALID_VALUE;
  const bool solving = (phase & kPhaseSolve) != 0;
  if (solving && (!is_live(solution, Kind::matrix) || solution->sparse || !is_live(rhs, Kind::matrix) || rhs->sparse))
    return CUDSS_STATUS_INVALID_VALUE;
  if (const int failed = data->queued_failure.exchange(CUDSS_STATUS_SUCCESS)) return static_cast<cudssStatus_t>(failed);

  const hostcuda_cudss_matrix a = *input;
  const hostcuda_cudss_matrix x = solving ? *solution : hostcuda_cudss_matrix{};
  const hostcuda_cudss_matrix b = solving ? *rhs : hostcuda_cudss_matrix{};
  // The analysis reads the pattern on the host, as cuDSS's does: it waits
  // for the stream and runs now. Factorization and solve run in the
  // stream's order.
  if ((phase & CUDSS_PHASE_ANALYSIS) != 0) hostcuda::detail::note_host_wait();
  if ((phase & (CUDSS_PHASE_FACTORIZATION | kPhaseSolve)) != 0) hostcuda::detail::note_device_work();
  if (!hostcuda::detail::deferred_mode() || (phase & CUDSS_PHASE_ANALYSIS) != 0) {
    hostcuda::detail::synchronize_stream(stream);
    const cudssStatus_t status = run_phases(*handle, *data, phase, a, x, b, stream->device);
    if (status == CUDSS_STATUS_SUCCESS && (phase & CUDSS_PHASE_ANALYSIS) != 0) ++analyses;
    return status;
  }
  hostcuda::detail::submit(stream, [handle, data, phase, a, x, b, device = stream->device] {
    const cudssStatus_t status = run_phases(*handle, *data, phase, a, x, b, device);
    if (status != CUDSS_STATUS_SUCCESS) data->queued_failure.store(status);
  });
  return CUDSS_STATUS_SUCCESS;
}

// Allocation failures inside the layer become statuses, never exceptions
// through a C API.
template <class F>
cudssStatus_t guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return CUDSS_STATUS_ALLOC_FAILED;
  } catch (...) {
    return CUDSS_STATUS_INTERNAL_ERROR;
  }
}

}  // namespace

cudssStatus_t cudssCreate(cudssHandle_t* handle) {
  return guarded([&] {
    if (handle == nullptr) return CUDSS_STATUS_INVALID_VALUE;
    auto h = std::make_unique<hostcuda_cudss_handle>();
    if (!cholmod_start(&h->common)) return CUDSS_STATUS_INTERNAL_ERROR;
    h->common.print = 0;  // statuses report failures; CHOLMOD must not print
    // Always an LL' factorization, simplicial or supernodal, so that a matrix
    // that is not positive definite is found in either (a simplicial LDL'
    // would factor an indefinite matrix without a word).
    h->common.final_asis = 0;
    h->common.final_ll = 1;
    h->common.final_super = 1;
    h->common.final_pack = 1;
    h->common.final_monotonic = 1;
    try {
      register_object(h.get(), Kind::handle);
    } catch (...) {
      cholmod_finish(&h->common);
      throw;
    }
    *handle = h.release();
    return CUDSS_STATUS_SUCCESS;
  });
}

cudssStatus_t cudssDestroy(cudssHandle_t handle) {
  return guarded([&] {
    {
      std::lock_guard<std::mutex> lock(registry_mutex);
      const auto it = registry.find(handle);
      if (it == registry.end() || it->second != Kind::handle || handle->data_objects != 0 ||
          bound_stream(*handle) == nullptr)
        return CUDSS_STATUS_INVALID_VALUE;
      registry.erase(it);
    }
    cholmod_finish(&handle->common);
    delete handle;
    return CUDSS_STATUS_SUCCESS;
  });
}

cudssStatus_t cudssSetStream(cudssHandle_t handle, cudaStream_t stream) {
  return guarded([&] {
    if (!is_live(handle, Kind::handle)) return CUDSS_STATUS_INVALID_VALUE;
    const std::uint64_t identity = hostcuda::detail::stream_identity(stream);
    if (identity == 0) return CUDSS_STATUS_INVALID_VALUE;
    // Work queued on the old stream finishes first.
    if (CUstream_st* old = bound_stream(*handle)) hostcuda::detail::synchronize_stream(old);
    handle->stream = stream;
    handle->stream_identity = identity;
    return CUDSS_STATUS_SUCCESS;
  });
}

cudssStatus_t cudssConfigCreate(cudssConfig_t* config) {
  return guarded([&] {
    if (config == nullptr) return CUDSS_STATUS_INVALID_VALUE;
    auto c = std::make_unique<hostcuda_cudss_config>();
    register_object(c.get(), Kind::config);
    *config = c.release();
    return CUDSS_STATUS_SUCCESS;
  });
}

cudssStatus_t cudssConfigDestroy(cudssConfig_t config) {
  return guarded([&] {
    if (!unregister_object(config, Kind::config)) return CUDSS_STATUS_INVALID_VALUE;
    delete config;
    return CUDSS_STATUS_SUCCESS;
  });
}

cudssStatus_t cudssConfigSet(cudssConfig_t config, cudssConfigParam_t param, const void* value,
                             std::size_t size_in_bytes) {
  return guarded([&] {
    if (!is_live(config, Kind::config) || param != CUDSS_CONFIG_REORDERING_ALG || value == nullptr ||
        size_in_bytes != sizeof(int))
      return CUDSS_STATUS_INVALID_VALUE;
    int alg = 0;
    std::memcpy(&alg, value, sizeof alg);
    if (alg != CUDSS_REORDERING_ALG_DEFAULT) return CUDSS_STATUS_NOT_SUPPORTED;
    config->reordering_alg = alg;
    return CUDSS_STATUS_SUCCESS;
  });
}

cudssStatus_t cudssDataCreate(cudssHandle_t handle, cudssData_t* data) {
  return guarded([&] {
    if (data == nullptr) return CUDSS_STATUS_INVALID_VALUE;
    auto d = std::make_unique<hostcuda_cudss_data>();
    d->owner = handle;
    std::lock_guard<std::mutex> lock(registry_mutex);
    const auto it = registry.find(handle);
    if (it == registry.end() || it->second != Kind::handle) return CUDSS_STATUS_INVALID_VALUE;
    registry.emplace(d.get(), Kind::data);
    ++handle->data_objects;
    *data = d.release();
    return CUDSS_STATUS_SUCCESS;
  });
}

cudssStatus_t cudssDataDestroy(cudssHandle_t handle, cudssData_t data) {
  return guarded([&] {
    {
      std::lock_guard<std::mutex> lock(registry_mutex);
      const auto h = registry.find(handle);
      const auto d = registry.find(data);
      if (h == registry.end() || h->second != Kind::handle || d == registry.end() || d->second != Kind::data ||
          data->owner != handle)
        return CUDSS_STATUS_INVALID_VALUE;
      CUstream_st* stream = bound_stream(*handle);
      if (stream == nullptr) return CUDSS_STATUS_INVALID_VALUE;
      // The object's queued phases run before it goes.
      hostcuda::detail::synchronize_stream(stream);
      registry.erase(d);
      --handle->data_objects;
    }
    data->free_cholmod_objects(&handle->common);
    delete data;
    return CUDSS_STATUS_SUCCESS;
  });
}

cudssStatus_t cudssMatrixCreateCsr(cudssMatrix_t* matrix, std::int64_t nrows, std::int64_t ncols, std::int64_t nnz,
                                   const void* row_start, const void* row_end, const void* col_indices,
                                   const void* values, cudaDataType_t offset_type, cudaDataType_t index_type,
                                   cudaDataType_t value_type, cudssMatrixType_t mtype, cudssMatrixViewType_t mview,
                                   cudssIndexBase_t index_base) {
  return guarded([&] {
    if (matrix == nullptr || nrows < 0 || nrows != ncols || nrows >= INT_MAX || nnz < 0 || nnz > INT_MAX ||
        row_start == nullptr || (nnz > 0 && (col_indices == nullptr || values == nullptr)))
      return CUDSS_STATUS_INVALID_VALUE;
    if (row_end != nullptr || offset_type != CUDA_R_32I || index_type != CUDA_R_32I || value_type != CUDA_R_64F ||
        mtype != CUDSS_MTYPE_SPD || mview != CUDSS_MVIEW_LOWER || index_base != CUDSS_BASE_ZERO)
      return CUDSS_STATUS_NOT_SUPPORTED;
    auto m = std::make_unique<hostcuda_cudss_matrix>();
    m->sparse = true;
    m->nrows = nrows;
    m->ncols = ncols;
    m->nnz = nnz;
    m->row_start = static_cast<int*>(const_cast<void*>(row_start));
    m->col_indices = static_cast<int*>(const_cast<void*>(col_indices));
    m->values = static_cast<double*>(const_cast<void*>(values));
    register_object(m.get(), Kind::matrix);
    *matrix = m.release();
    return CUDSS_STATUS_SUCCESS;
  });
}

cudssStatus_t cudssMatrixCreateDn(cudssMatrix_t* matrix, std::int64_t nrows, std::int64_t ncols, std::int64_t ld,
                                  const void* values, cudaDataType_t value_type, cudssLayout_t layout) {
  return guarded([&] {
    if (matrix == nullptr || nrows < 0 || ncols < 0 || ld < nrows || (nrows > 0 && ncols > 0 && values == nullptr))
      return CUDSS_STATUS_INVALID_VALUE;
    if (value_type != CUDA_R_64F || layout != CUDSS_LAYOUT_COL_MAJOR) return CUDSS_STATUS_NOT_SUPPORTED;
    auto m = std::make_unique<hostcuda_cudss_matrix>();
    m->nrows = nrows;
    m->ncols = ncols;
    m->ld = ld;
    m->values = static_cast<double*>(const_cast<void*>(values));
    register_object(m.get(), Kind::matrix);
    *matrix = m.release();
    return CUDSS_STATUS_SUCCESS;
  });
}

cudssStatus_t cudssMatrixDestroy(cudssMatrix_t matrix) {
  return guarded([&] {
    if (!unregister_object(matrix, Kind::matrix)) return CUDSS_STATUS_INVALID_VALUE;
    delete matrix;
    return CUDSS_STATUS_SUCCESS;
  });
}

cudssStatus_t cudssExecute(cudssHandle_t handle, int phase, cudssConfig_t config, cudssData_t data, cudssMatrix_t input,
                           cudssMatrix_t solution, cudssMatrix_t rhs) {
  return guarded([&] { return execute(handle, phase, config, data, input, solution, rhs); });
}

extern "C" size_t hostcuda_live_cudss_objects(void) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  return registry.size();
}

extern "C" long long hostcuda_cudss_phase_count(int phase) {
  switch (phase) {
    case CUDSS_PHASE_REORDERING: return reorderings.load();
    case CUDSS_PHASE_SYMBOLIC_FACTORIZATION: return symbolic_factorizations.load();
    case CUDSS_PHASE_FACTORIZATION: return factorizations.load();
    case CUDSS_PHASE_SOLVE: return solves.load();
    default: return 0;
  }
}

extern "C" long long hostcuda_cudss_analyses(void) { return analyses.load(); }

extern "C" double hostcuda_cudss_factorization_flops(void) { return factorization_flops.load(); }

extern "C" double hostcuda_cudss_factor_nonzeros(void) { return factor_nonzeros.load(); }
