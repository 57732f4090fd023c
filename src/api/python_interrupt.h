// Python's pending signals as a solver's interrupt check: Ctrl-C raises
// KeyboardInterrupt through PyErr_CheckSignals (only the main thread sees
// signals), and the exception leaves the solver as error_already_set,
// unwinding it like any other failure. Takes the interpreter lock for its
// moment, so it serves calls that hold the lock and calls that released it.
#pragma once

#include <pybind11/pybind11.h>

namespace quelm {

inline void check_python_signals() {
  pybind11::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace quelm
