# Headers the device code sees in the host build: CCCL (thrust, cub,
# cuda/std) with thrust on its C++ system, and the header-only NVTX v3.
#
# The toolkit's include directory itself must stay off the include path:
# it holds the real cuda_runtime.h, which would shadow the host device
# layer. CCCL has a directory of its own there (include/cccl); NVTX does not,
# so the build tree gets a directory whose only entry is a link to nvtx3.
#
# A toolkit installed with its headers linked into /usr/local/include puts
# the real runtime on the compiler's default search path, where CCCL finds it
# through __has_include(<cuda_runtime_api.h>) and pulls it in beside the host
# layer. For such a compiler the default directories are replaced by the same
# list without the ones that hold CUDA runtime headers (QUELM_HOST_INCLUDE_FLAGS,
# applied to every C++ compilation of the host build).
#
# Defines the INTERFACE target quelm::host_platform.

include(CheckCXXSourceCompiles)

set(QUELM_HOST_INCLUDE_FLAGS "")
set(_quelm_dropped_dirs "")
set(_quelm_kept_dirs "")
foreach(_dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(EXISTS "${_dir}/cuda_runtime_api.h" OR EXISTS "${_dir}/cuda_runtime.h")
    list(APPEND _quelm_dropped_dirs "${_dir}")
  else()
    list(APPEND _quelm_kept_dirs "${_dir}")
  endif()
endforeach()
if(_quelm_dropped_dirs)
  message(STATUS "Host build: default include directories without CUDA runtime headers (dropped: ${_quelm_dropped_dirs})")
  # -idirafter keeps them behind every -I/-isystem directory and in their
  # original order, so #include_next in the standard headers still works.
  list(APPEND QUELM_HOST_INCLUDE_FLAGS -nostdinc)
  foreach(_dir IN LISTS _quelm_kept_dirs)
    # Joined form: CMake folds repeated separate options into one.
    list(APPEND QUELM_HOST_INCLUDE_FLAGS "-idirafter${_dir}")
  endforeach()
endif()

set(_quelm_toolkit_hints
  "$ENV{CUDA_HOME}" "$ENV{CUDA_PATH}" "$ENV{CUDAToolkit_ROOT}" /usr/local/cuda)
set(_quelm_nvcc_dir "")
if(QUELM_NVCC_EXECUTABLE)
  get_filename_component(_quelm_nvcc_dir "${QUELM_NVCC_EXECUTABLE}" DIRECTORY)
  list(APPEND _quelm_toolkit_hints "${_quelm_nvcc_dir}/..")
endif()

find_path(QUELM_CCCL_INCLUDE_DIR thrust/version.h
  HINTS ${_quelm_toolkit_hints}
  PATH_SUFFIXES include/cccl targets/x86_64-linux/include/cccl
  NO_DEFAULT_PATH
  DOC "Directory holding CCCL's thrust/, cub/ and cuda/ (not the toolkit's include directory)")
find_path(QUELM_NVTX_ROOT nvtx3/nvToolsExt.h
  HINTS ${_quelm_toolkit_hints}
  PATH_SUFFIXES include targets/x86_64-linux/include
  NO_DEFAULT_PATH
  DOC "Directory holding the header-only nvtx3/")
if(NOT QUELM_CCCL_INCLUDE_DIR OR NOT QUELM_NVTX_ROOT)
  message(FATAL_ERROR
    "The host build needs CCCL and NVTX v3 headers from a CUDA toolkit (CCCL: '${QUELM_CCCL_INCLUDE_DIR}', "
    "NVTX: '${QUELM_NVTX_ROOT}'). Install the toolkit or set QUELM_CCCL_INCLUDE_DIR and QUELM_NVTX_ROOT.")
endif()
if(EXISTS "${QUELM_CCCL_INCLUDE_DIR}/cuda_runtime.h")
  message(FATAL_ERROR "${QUELM_CCCL_INCLUDE_DIR} holds cuda_runtime.h; point QUELM_CCCL_INCLUDE_DIR at CCCL alone")
endif()

set(QUELM_NVTX_INCLUDE_DIR "${CMAKE_BINARY_DIR}/host-platform/include")
file(MAKE_DIRECTORY "${QUELM_NVTX_INCLUDE_DIR}")
file(CREATE_LINK "${QUELM_NVTX_ROOT}/nvtx3" "${QUELM_NVTX_INCLUDE_DIR}/nvtx3" SYMBOLIC)

set(QUELM_HOST_PLATFORM_DEFINITIONS THRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP)

# Fail at configure time, with a clear message, if this CCCL does not build
# for the host.
set(CMAKE_REQUIRED_INCLUDES "${QUELM_CCCL_INCLUDE_DIR}" "${QUELM_NVTX_INCLUDE_DIR}")
set(CMAKE_REQUIRED_DEFINITIONS -DTHRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP)
list(JOIN QUELM_HOST_INCLUDE_FLAGS " " _quelm_flags_string)
set(CMAKE_REQUIRED_FLAGS "-std=c++20 ${_quelm_flags_string}")
set(CMAKE_REQUIRED_LIBRARIES ${CMAKE_DL_LIBS})
check_cxx_source_compiles([[
#if __has_include(<cuda_runtime_api.h>)
#error "the CUDA runtime headers are on the host build's include path"
#endif
#include <thrust/device_vector.h>
#include <thrust/reduce.h>
#include <nvtx3/nvToolsExt.h>
int main() {
  nvtxRangePushA("probe");
  thrust::device_vector<double> v(4, 0.5);
  const double s = thrust::reduce(v.begin(), v.end(), 0.0);
  nvtxRangePop();
  return s == 2.0 ? 0 : 1;
}
]] QUELM_HOST_THRUST_COMPILES)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT QUELM_HOST_THRUST_COMPILES)
  message(FATAL_ERROR "thrust from ${QUELM_CCCL_INCLUDE_DIR} does not compile for the host, or the CUDA "
    "runtime headers are on the include path (see CMakeFiles/CMakeConfigureLog.yaml)")
endif()

add_library(quelm_host_platform INTERFACE)
add_library(quelm::host_platform ALIAS quelm_host_platform)
target_include_directories(quelm_host_platform SYSTEM INTERFACE
  "${QUELM_CCCL_INCLUDE_DIR}" "${QUELM_NVTX_INCLUDE_DIR}")
target_compile_definitions(quelm_host_platform INTERFACE ${QUELM_HOST_PLATFORM_DEFINITIONS})
target_link_libraries(quelm_host_platform INTERFACE ${CMAKE_DL_LIBS})
