// The part of the cuDSS sparse direct solver API that Quelm calls, served on
// the host by CHOLMOD (SuiteSparse).
//
// Only what the sparse Cholesky solver of src/linsolve uses is here: a
// handle bound to a stream, a configuration with the reordering algorithm, a
// solver-data object that keeps the analysis and the factor, CSR and dense
// matrix descriptors, and cudssExecute with the reordering, symbolic
// factorization, analysis, factorization and solve phases. Numeric values of
// statuses and enumerators are those of cuDSS, so that error messages read
// the same in both device builds.
//
// Behaviour of the host layer:
// - Descriptors never copy: they wrap the caller's arrays, which are read when
//   a phase runs. A lower-triangle CSR matrix is read by CHOLMOD, without a
//   copy, as the upper triangle of the same symmetric matrix in CSC form.
// - REORDERING computes a fill-reducing ordering (AMD) of the pattern,
//   SYMBOLIC_FACTORIZATION the symbolic factor for that ordering; ANALYSIS is
//   the two in one call. Both stay in the solver-data object, so that any
//   number of FACTORIZATION calls reuse them while the pattern is the same.
//   The pattern of the analysis is remembered: a factorization with another
//   pattern fails with CUDSS_STATUS_INVALID_VALUE instead of reading a factor
//   that does not fit it.
// - FACTORIZATION is an LL' Cholesky factorization. A matrix that is not
//   positive definite is not an error of the call (cuDSS reports it through
//   the data object, which Quelm does not query): the factorization succeeds
//   and a later SOLVE writes NaN to every solution entry.
// - SOLVE solves all columns of the right-hand side (n x k, column-major) in
//   one call.
// - Work runs in the order of the handle's stream (the legacy default stream
//   until cudssSetStream). The reordering and symbolic phases wait for the
//   stream and run in the call, as cuDSS's host-side analysis does; in
//   deferred mode (runtime.h) factorization and solve are queued on the
//   stream, read the matrix and right-hand side when they run, and a failure
//   of theirs is returned by the next cudssExecute on the same data object.
//   Objects are used by one host thread at a time.
// - cuDSS works and frees memory on the bound stream, so a handle whose
//   stream has been destroyed refuses cudssExecute, cudssDataDestroy and
//   cudssDestroy (CUDSS_STATUS_INVALID_VALUE): release the cuDSS objects
//   before the stream.
// - Failures return a status and leave the objects usable; they never end the
//   process. A handle cannot be destroyed while solver-data objects made for
//   it are alive (CUDSS_STATUS_INVALID_VALUE).
//
// Test controls (live objects, phase counts, fault injection of cudssExecute)
// are in control.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostcuda/runtime.h"

// Element types of matrix arrays, with the values of the CUDA library types.
enum cudaDataType_t : int {
  CUDA_R_64F = 1,
  CUDA_R_32I = 10,
};
using cudaDataType = cudaDataType_t;

enum cudssStatus_t : int {
  CUDSS_STATUS_SUCCESS = 0,
  CUDSS_STATUS_NOT_INITIALIZED = 1,
  CUDSS_STATUS_ALLOC_FAILED = 2,
  CUDSS_STATUS_INVALID_VALUE = 3,
  CUDSS_STATUS_NOT_SUPPORTED = 4,
  CUDSS_STATUS_EXECUTION_FAILED = 5,
  CUDSS_STATUS_INTERNAL_ERROR = 6,
};

enum cudssConfigParam_t : int {
  CUDSS_CONFIG_REORDERING_ALG = 0,
};

// Values of CUDSS_CONFIG_REORDERING_ALG.
enum cudssReorderingAlg_t : int {
  CUDSS_REORDERING_ALG_DEFAULT = 0,
};

// Phases are bits: a call may run several, in the order below. SOLVE is the
// whole solve (permutations, substitutions, diagonal, refinement).
enum cudssPhase_t : int {
  CUDSS_PHASE_REORDERING = 1,
  CUDSS_PHASE_SYMBOLIC_FACTORIZATION = 2,
  CUDSS_PHASE_ANALYSIS = 3,
  CUDSS_PHASE_FACTORIZATION = 4,
  CUDSS_PHASE_SOLVE = 1008,
};

enum cudssMatrixType_t : int {
  CUDSS_MTYPE_SPD = 3,
};

enum cudssMatrixViewType_t : int {
  CUDSS_MVIEW_LOWER = 1,
};

enum cudssIndexBase_t : int {
  CUDSS_BASE_ZERO = 0,
};

enum cudssLayout_t : int {
  CUDSS_LAYOUT_COL_MAJOR = 0,
};

struct hostcuda_cudss_handle;
struct hostcuda_cudss_config;
struct hostcuda_cudss_data;
struct hostcuda_cudss_matrix;
using cudssHandle_t = hostcuda_cudss_handle*;
using cudssConfig_t = hostcuda_cudss_config*;
using cudssData_t = hostcuda_cudss_data*;
using cudssMatrix_t = hostcuda_cudss_matrix*;

cudssStatus_t cudssCreate(cudssHandle_t* handle);
cudssStatus_t cudssDestroy(cudssHandle_t handle);
// The stream must be valid (created and not destroyed, or a special stream).
cudssStatus_t cudssSetStream(cudssHandle_t handle, cudaStream_t stream);

cudssStatus_t cudssConfigCreate(cudssConfig_t* config);
cudssStatus_t cudssConfigDestroy(cudssConfig_t config);
// CUDSS_CONFIG_REORDERING_ALG takes a cudssReorderingAlg_t (size 4); only
// CUDSS_REORDERING_ALG_DEFAULT is served.
cudssStatus_t cudssConfigSet(cudssConfig_t config, cudssConfigParam_t param, const void* value,
                             std::size_t size_in_bytes);

cudssStatus_t cudssDataCreate(cudssHandle_t handle, cudssData_t* data);
cudssStatus_t cudssDataDestroy(cudssHandle_t handle, cudssData_t data);

// Square CSR matrix; served: 32-bit row offsets and column indices, double
// values, SPD with the lower-triangle view, zero-based, row_end null.
cudssStatus_t cudssMatrixCreateCsr(cudssMatrix_t* matrix, std::int64_t nrows, std::int64_t ncols, std::int64_t nnz,
                                   const void* row_start, const void* row_end, const void* col_indices,
                                   const void* values, cudaDataType_t offset_type, cudaDataType_t index_type,
                                   cudaDataType_t value_type, cudssMatrixType_t mtype, cudssMatrixViewType_t mview,
                                   cudssIndexBase_t index_base);
// Dense matrix; served: double values, column-major, ld >= nrows.
cudssStatus_t cudssMatrixCreateDn(cudssMatrix_t* matrix, std::int64_t nrows, std::int64_t ncols, std::int64_t ld,
                                  const void* values, cudaDataType_t value_type, cudssLayout_t layout);
cudssStatus_t cudssMatrixDestroy(cudssMatrix_t matrix);

// Runs the phases in `phase` on `input` (CSR), writing `solution` from `rhs`
// (both dense, n rows, the same number of columns) in the SOLVE phase.
cudssStatus_t cudssExecute(cudssHandle_t handle, int phase, cudssConfig_t config, cudssData_t data, cudssMatrix_t input,
                           cudssMatrix_t solution, cudssMatrix_t rhs);
