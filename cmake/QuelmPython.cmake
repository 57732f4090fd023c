# The Python package in the build tree and in the wheel.
#
# ${QUELM_PACKAGE_DIR} (build/<kind>/python/quelm) is a complete, importable
# package: the extension modules are written there, the pure-Python files are
# copied there at build time (so edits show up with the next build), and in
# the host build libhostcuda.so sits beside the modules, found through
# RPATH $ORIGIN. Tests put ${CMAKE_BINARY_DIR}/python on PYTHONPATH.

find_package(Python 3.9 REQUIRED COMPONENTS Interpreter Development.Module)

if(NOT pybind11_DIR)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -m pybind11 --cmakedir
    OUTPUT_VARIABLE _quelm_pybind11_dir
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _quelm_pybind11_result)
  if(NOT _quelm_pybind11_result EQUAL 0)
    message(FATAL_ERROR "pybind11 is not installed for ${Python_EXECUTABLE} (pip install pybind11)")
  endif()
  set(pybind11_DIR "${_quelm_pybind11_dir}" CACHE PATH "pybind11's CMake package directory")
endif()
find_package(pybind11 CONFIG REQUIRED)

set(QUELM_PACKAGE_DIR "${CMAKE_BINARY_DIR}/python/quelm")
file(MAKE_DIRECTORY "${QUELM_PACKAGE_DIR}")

# Copies python/quelm/**/*.py (and typing files) into the build tree's package.
function(quelm_stage_python_sources)
  set(source_root "${PROJECT_SOURCE_DIR}/python/quelm")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${source_root}/*.py" "${source_root}/*.pyi" "${source_root}/py.typed")
  set(staged "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${source_root}" "${source}")
    if(relative MATCHES "(^|/)__pycache__/")
      continue()
    endif()
    set(target_file "${QUELM_PACKAGE_DIR}/${relative}")
    add_custom_command(
      OUTPUT "${target_file}"
      COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${source}" "${target_file}"
      DEPENDS "${source}"
      COMMENT "Staging python/quelm/${relative}"
      VERBATIM)
    list(APPEND staged "${target_file}")
  endforeach()
  add_custom_target(quelm_python_sources ALL DEPENDS ${staged})
endfunction()

# quelm_add_python_module(<name> SOURCES <src>... [DEFINITIONS <def>...]
#                         [LIBRARIES <lib>...])
# An extension module quelm.<name>, linked to the core library, written into
# the build tree's package and installed into the wheel's package.
function(quelm_add_python_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEFINITIONS;LIBRARIES")
  pybind11_add_module(${name} MODULE NO_EXTRAS ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE quelm_core ${arg_LIBRARIES})
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  set(install_rpath "$ORIGIN")
  if(QUELM_DEVICE_RESOLVED STREQUAL "cuda" AND CUDSS_FROM_WHEEL)
    # site-packages/quelm/<module> -> site-packages/nvidia/cu13/lib
    list(APPEND install_rpath "$ORIGIN/../nvidia/cu13/lib")
  endif()
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${QUELM_PACKAGE_DIR}"
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "${install_rpath}")
  add_dependencies(${name} quelm_python_sources)
  install(TARGETS ${name} LIBRARY DESTINATION quelm COMPONENT python)
endfunction()

# quelm_find_torch(<found_var>)
# PyTorch as the build's interpreter imports it: the PyPI wheel carries its
# headers (with the pybind11 its tensor caster is written for) and its shared
# libraries inside the package. Defines the INTERFACE target quelm::torch
# with the include directories, the libraries of the tensor caster and of
# ATen/c10 (plus their CUDA parts in the cuda build, for the device guard),
# and sets QUELM_TORCH_LIBRARY_DIR and QUELM_TORCH_VERSION.
#
# The wheel's CMake package is not used: it looks for a CUDA toolkit, cuDNN
# and friends of its own version even when only headers and libraries are
# wanted, which fails on machines like the CI's (toolkit 13.0, no GPU).
function(quelm_find_torch out_var)
  set(${out_var} FALSE PARENT_SCOPE)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import os, torch\nroot = os.path.dirname(torch.__file__)\nprint(torch.__version__)\nprint(os.path.join(root, 'include'))\nprint(os.path.join(root, 'lib'))\nprint(int(torch._C._GLIBCXX_USE_CXX11_ABI))"
    OUTPUT_VARIABLE output
    ERROR_VARIABLE error
    RESULT_VARIABLE result
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    string(REGEX MATCH "[^\n]*$" last_line "${error}")
    message(STATUS "PyTorch not importable by ${Python_EXECUTABLE}: ${last_line}")
    return()
  endif()
  string(REPLACE "\n" ";" output "${output}")
  list(GET output 0 version)
  list(GET output 1 include_dir)
  list(GET output 2 library_dir)
  list(GET output 3 cxx11_abi)
  if(NOT cxx11_abi)
    # The core library and the front-ends pass std::string and friends
    # across their boundary; they are built with the compiler's default ABI.
    message(WARNING "PyTorch ${version} uses the pre-C++11 libstdc++ ABI, which this build does not use: "
      "_backend_torch is not built")
    return()
  endif()

  set(components c10 torch torch_cpu torch_python)
  if(QUELM_DEVICE_RESOLVED STREQUAL "cuda")
    list(APPEND components c10_cuda torch_cuda)
  endif()
  set(libraries "")
  foreach(component IN LISTS components)
    find_library(QUELM_TORCH_${component}_LIBRARY ${component} HINTS "${library_dir}" NO_DEFAULT_PATH)
    mark_as_advanced(QUELM_TORCH_${component}_LIBRARY)
    if(NOT QUELM_TORCH_${component}_LIBRARY)
      message(WARNING "PyTorch ${version} at ${library_dir} has no lib${component}.so: _backend_torch is not built")
      return()
    endif()
    list(APPEND libraries "${QUELM_TORCH_${component}_LIBRARY}")
  endforeach()

  if(NOT TARGET quelm::torch)
    add_library(quelm_torch INTERFACE)
    add_library(quelm::torch ALIAS quelm_torch)
    # Plain -I (not SYSTEM) so that torch's own pybind11 comes before any
    # other on the search path; warnings from its headers are not ours to fix,
    # and none are enabled beyond the compiler's defaults.
    target_include_directories(quelm_torch INTERFACE "${include_dir}" "${include_dir}/torch/csrc/api/include")
    target_link_libraries(quelm_torch INTERFACE ${libraries})
  endif()
  set(QUELM_TORCH_LIBRARY_DIR "${library_dir}" PARENT_SCOPE)
  set(QUELM_TORCH_VERSION "${version}" PARENT_SCOPE)
  set(${out_var} TRUE PARENT_SCOPE)
  message(STATUS "PyTorch ${version}: ${include_dir}, ${library_dir}")
endfunction()
