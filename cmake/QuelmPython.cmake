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
