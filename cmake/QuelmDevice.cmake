# Resolves QUELM_DEVICE (auto | cuda | host) into QUELM_DEVICE_RESOLVED.
#
# `auto` builds for the GPU only when both a CUDA compiler and a GPU are
# present: a CUDA build on a machine without a GPU could not run a single
# test, and a host build on a GPU machine would silently leave the GPU idle.

function(quelm_find_nvcc out_var)
  if(CMAKE_CUDA_COMPILER)
    set(${out_var} "${CMAKE_CUDA_COMPILER}" PARENT_SCOPE)
    return()
  endif()
  find_program(QUELM_NVCC_EXECUTABLE nvcc
    HINTS "$ENV{CUDACXX}" "$ENV{CUDA_HOME}" "$ENV{CUDA_PATH}" "$ENV{CUDAToolkit_ROOT}"
    PATH_SUFFIXES bin
    PATHS /usr/local/cuda/bin)
  set(${out_var} "${QUELM_NVCC_EXECUTABLE}" PARENT_SCOPE)
endfunction()

function(quelm_gpu_present out_var)
  set(present FALSE)
  if(EXISTS /dev/nvidia0)
    set(present TRUE)
  else()
    find_program(QUELM_NVIDIA_SMI nvidia-smi)
    if(QUELM_NVIDIA_SMI)
      execute_process(COMMAND "${QUELM_NVIDIA_SMI}" -L
        RESULT_VARIABLE smi_result OUTPUT_VARIABLE smi_output ERROR_QUIET TIMEOUT 20)
      if(smi_result EQUAL 0 AND smi_output MATCHES "GPU [0-9]+")
        set(present TRUE)
      endif()
    endif()
  endif()
  set(${out_var} ${present} PARENT_SCOPE)
endfunction()

function(quelm_resolve_device)
  set(allowed auto cuda host)
  if(NOT QUELM_DEVICE IN_LIST allowed)
    message(FATAL_ERROR "QUELM_DEVICE must be one of auto, cuda, host (got '${QUELM_DEVICE}')")
  endif()
  if(NOT QUELM_DEVICE STREQUAL "auto")
    set(QUELM_DEVICE_RESOLVED "${QUELM_DEVICE}" PARENT_SCOPE)
    message(STATUS "Quelm device build: ${QUELM_DEVICE}")
    return()
  endif()
  quelm_find_nvcc(nvcc)
  quelm_gpu_present(gpu)
  if(nvcc AND gpu)
    set(resolved cuda)
  else()
    set(resolved host)
  endif()
  if(NOT nvcc)
    set(nvcc "not found")
  endif()
  message(STATUS "Quelm device build: ${resolved} (auto; nvcc: ${nvcc}; GPU present: ${gpu})")
  set(QUELM_DEVICE_RESOLVED "${resolved}" PARENT_SCOPE)
endfunction()
