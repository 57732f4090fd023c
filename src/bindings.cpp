// Module definitions. One source serves both extension modules: compiled as
// is it defines _backend_numpy; with QUELM_BACKEND_TORCH defined it defines
// _backend_torch, which registers only the submodule `torch`.
#include <pybind11/pybind11.h>

#if defined(QUELM_BACKEND_TORCH)
#include "solvers_torch.h"
#define QUELM_MODULE_NAME _backend_torch
#else
#include "solvers_numpy.h"
#include "tests.h"
#define QUELM_MODULE_NAME _backend_numpy
#endif

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kModuleDoc = "CUDA-accelerated Regularized Optimal Transport (Quelm-CUDA)";
constexpr const char* kSinkhornBcdDoc = "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation)";
constexpr const char* kSinkhornSplrDoc = "Sinkhorn SPLR algorithm (CUDA implementation)";

// Every solver entry takes M, a, b and reg, then the stop rule and the report
// level with these defaults.
template <class Solver>
void def_solver(py::module_& module, const char* name, Solver* solver, const char* doc) {
  module.def(name, solver, doc, "M"_a, "a"_a, "b"_a, "reg"_a, "tol"_a = 1e-6, "max_iter"_a = 1000, "verbose"_a = 0);
}

#if defined(QUELM_BACKEND_TORCH)
constexpr const char* kTorchSinkhornBcdDoc =
    "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation with PyTorch interface)";
constexpr const char* kTorchSinkhornSplrDoc = "Sinkhorn SPLR algorithm (CUDA implementation with PyTorch interface)";

void register_torch(py::module_& parent) {
  py::module_ torch = parent.def_submodule("torch", "PyTorch interface.");
  def_solver(torch, "sinkhorn_bcd", &quelm::torch_sinkhorn_bcd, kTorchSinkhornBcdDoc);
  def_solver(torch, "sinkhorn_splr", &quelm::torch_sinkhorn_splr, kTorchSinkhornSplrDoc);
}
#else
void register_numpy(py::module_& parent) {
  py::module_ numpy = parent.def_submodule("numpy", "Numpy interface.");
  def_solver(numpy, "sinkhorn_bcd", &quelm::sinkhorn_bcd_numpy, kSinkhornBcdDoc);
  def_solver(numpy, "sinkhorn_splr", &quelm::sinkhorn_splr_numpy, kSinkhornSplrDoc);
}

void register_tests(py::module_& parent) {
  py::module_ tests = parent.def_submodule("tests", "Test functions.");
  quelm::register_test_functions(tests);
}
#endif

}  // namespace

PYBIND11_MODULE(QUELM_MODULE_NAME, module) {
  module.doc() = kModuleDoc;
#if defined(QUELM_BACKEND_TORCH)
  // The tensor caster needs torch's Python types, which exist only once torch
  // itself has been imported, and a caller may import this module first.
  py::module_::import("torch");
  register_torch(module);
#else
  register_numpy(module);
  register_tests(module);
#endif
}
