# Finds NVIDIA cuDSS and defines the imported target CUDSS::cudss.
#
# Looked for, in order:
#   1. CUDSS_ROOT (CMake variable or environment variable): a directory with
#      include/cudss.h and lib/libcudss.so[.1] (lib64 too);
#   2. the site-packages directories of Python_EXECUTABLE (and of the
#      interpreter that runs pip's isolated build): the `nvidia-cudss-cu13`
#      wheel puts its header and library under nvidia/cu13/;
#   3. the system paths.
#
# Sets CUDSS_FOUND, CUDSS_INCLUDE_DIR, CUDSS_LIBRARY, CUDSS_LIBRARY_DIR and
# CUDSS_FROM_WHEEL (true when the library lives in a Python wheel, so that
# an installed module can find it relative to its own directory).

set(_cudss_hints "")
if(CUDSS_ROOT)
  list(APPEND _cudss_hints "${CUDSS_ROOT}")
endif()
if(DEFINED ENV{CUDSS_ROOT})
  list(APPEND _cudss_hints "$ENV{CUDSS_ROOT}")
endif()

set(_cudss_wheel_roots "")
if(Python_EXECUTABLE)
  # Every sys.path entry, since pip's isolated build environment reaches
  # its packages through an overlay rather than through site-packages.
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import os, sys\nfor p in sys.path:\n    d = os.path.join(p, 'nvidia', 'cu13')\n    if os.path.isfile(os.path.join(d, 'include', 'cudss.h')):\n        print(d)"
    OUTPUT_VARIABLE _cudss_wheel_output
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(_cudss_wheel_output)
    string(REPLACE "\n" ";" _cudss_wheel_roots "${_cudss_wheel_output}")
  endif()
endif()

find_path(CUDSS_INCLUDE_DIR cudss.h
  HINTS ${_cudss_hints} ${_cudss_wheel_roots}
  PATH_SUFFIXES include include/libcudss/13 include/libcudss)
find_library(CUDSS_LIBRARY
  NAMES cudss libcudss.so.1
  HINTS ${_cudss_hints} ${_cudss_wheel_roots}
  PATH_SUFFIXES lib lib64 lib/x86_64-linux-gnu/libcudss/13)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(CUDSS
  REQUIRED_VARS CUDSS_LIBRARY CUDSS_INCLUDE_DIR
  REASON_FAILURE_MESSAGE
    "install the wheel into the build's Python environment (pip install nvidia-cudss-cu13) or set CUDSS_ROOT")

if(CUDSS_FOUND)
  get_filename_component(CUDSS_LIBRARY_DIR "${CUDSS_LIBRARY}" DIRECTORY)
  set(CUDSS_FROM_WHEEL FALSE)
  if(CUDSS_LIBRARY_DIR MATCHES "/nvidia/cu13/lib$")
    set(CUDSS_FROM_WHEEL TRUE)
  endif()
  if(NOT TARGET CUDSS::cudss)
    add_library(CUDSS::cudss SHARED IMPORTED)
    set_target_properties(CUDSS::cudss PROPERTIES
      IMPORTED_LOCATION "${CUDSS_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${CUDSS_INCLUDE_DIR}")
  endif()
endif()

mark_as_advanced(CUDSS_INCLUDE_DIR CUDSS_LIBRARY)
