#include "solvers_torch.h"

#include <ATen/ATen.h>

#if defined(QUELM_DEVICE_CUDA)
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>
#endif

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "api/python_interrupt.h"
#include "api/solve_control.h"
#include "api/solvers_on_stream.h"
#include "solvers_numpy.h"

namespace py = pybind11;

namespace quelm {
namespace {

using frontend::Solver;

// The front-ends' messages name tensors where the NumPy ones name arrays.
constexpr const char* kNoun = "tensor";

frontend::Extents extents_of(const at::Tensor& tensor) {
  const std::int64_t ndim = tensor.dim();
  return {ndim, ndim > 0 ? tensor.size(0) : 0, ndim > 1 ? tensor.size(1) : 0};
}

// Where the solver's device memory is, as float64: M's own device when it is
// a CUDA device, else the current CUDA device (no index, so whichever is
// current when a tensor is made). The host build's device memory is host
// memory.
at::TensorOptions working_options(const at::Tensor& M) {
  const at::TensorOptions options = at::TensorOptions().dtype(at::kDouble);
#if defined(QUELM_DEVICE_CUDA)
  return options.device(M.is_cuda() ? M.device() : at::Device(at::kCUDA));
#else
  (void)M;
  return options.device(at::kCPU);
#endif
}

// Index of the first entry of `values` (flattened, row-major) that is NaN or
// -inf (`costs`) or not finite (otherwise), or -1. A contiguous float64 CPU
// tensor is read in place by the NumPy front-ends' host check, which throws
// itself; any other floating tensor is tested by PyTorch on its own device,
// so that a CUDA tensor is neither copied to the host nor a CPU one to the
// device, and only the verdict (and on failure one index) crosses over.
// Integer tensors hold no such values.
std::int64_t first_bad_entry(const at::Tensor& values, bool costs) {
  if (!at::isFloatingType(values.scalar_type())) return -1;
  const at::Tensor bad = costs ? at::logical_not(values > -std::numeric_limits<double>::infinity())
                               : at::logical_not(at::isfinite(values));
  if (!bad.any().item<bool>()) return -1;
  // argmax returns the first of equal maxima.
  return bad.flatten().to(at::kByte).argmax().item<std::int64_t>();
}

// PyTorch's current stream of the current device (M's, under the guard): the
// solve is ordered there like any PyTorch operation, after the work that
// made its inputs (under torch.cuda.stream(s) too) and before the caller's
// work that reads P and dual, which the caching allocator gave out on that
// stream. The host build has no PyTorch streams; the legacy default stream
// is what PyTorch's default stream is on a GPU.
cudaStream_t current_stream() {
#if defined(QUELM_DEVICE_CUDA)
  return c10::cuda::getCurrentCUDAStream().stream();
#else
  return cudaStreamLegacy;
#endif
}

bool is_host_float64(const at::Tensor& tensor) {
  return tensor.device().is_cpu() && tensor.scalar_type() == at::kDouble && tensor.is_contiguous();
}

void check_cost_tensor(const at::Tensor& M, const frontend::ProblemShape& shape) {
  if (is_host_float64(M)) return frontend::check_costs(M.const_data_ptr<double>(), shape);
  const std::int64_t bad = first_bad_entry(M, true);
  if (bad >= 0) frontend::throw_bad_cost(bad, shape, M.flatten()[bad].item<double>());
}

void check_x0_tensor(const at::Tensor& x0) {
  if (is_host_float64(x0)) return frontend::check_x0_values(x0.const_data_ptr<double>(), x0.numel());
  const std::int64_t bad = first_bad_entry(x0, false);
  if (bad >= 0) frontend::throw_bad_x0(bad, x0[bad].item<double>());
}

// Whether the plan just returned passes its solver's stop test: the row and
// column sums are formed where the plan is, and the n + m of them come to
// the host.
bool plan_meets_stop_test(Solver solver, const at::Tensor& P, const at::Tensor& a_host, const at::Tensor& b_host,
                          double tol) {
  const at::Tensor row_sums = P.sum(1).to(at::kCPU).contiguous();
  const at::Tensor col_sums = P.sum(0).to(at::kCPU).contiguous();
  return frontend::plan_meets_stop_test(solver, row_sums.const_data_ptr<double>(), col_sums.const_data_ptr<double>(),
                                        a_host.const_data_ptr<double>(), b_host.const_data_ptr<double>(),
                                        static_cast<int>(P.size(0)), static_cast<int>(P.size(1)), tol);
}

// The scalar arguments of an entry.
struct SolveSettings {
  double reg;
  double tol;
  int max_iter;
  int verbose;
};

// The caller's problem once every check has passed, with what the checks
// read on the way.
struct CheckedProblem {
  frontend::ProblemShape shape;
  std::optional<at::Tensor> x0;
  frontend::SplrOptions options;
  // The weights as host float64, which the report's stop test reads again.
  at::Tensor a_host;
  at::Tensor b_host;
  frontend::Masses masses;
};

// Every check runs before anything is converted or copied, in the NumPy
// front-ends' order (shapes, x0, options, size, values), so that a problem
// that is rejected costs no device transfer and a huge one no allocation.
CheckedProblem check_problem(Solver solver, const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, double reg,
                             const py::kwargs& kwargs) {
  CheckedProblem problem;
  problem.shape = frontend::check_shapes(extents_of(M), extents_of(a), extents_of(b), kNoun);
  if (kwargs.contains("x0")) {
    // Anything but a tensor raises the binding layer's cast error.
    problem.x0 = kwargs["x0"].cast<at::Tensor>();
    frontend::check_x0_extents(extents_of(*problem.x0), problem.shape, kNoun);
  }
  if (solver == Solver::splr) problem.options = frontend::read_splr_options(kwargs, problem.shape);
  // M is copied unless it is float64 and contiguous on the solver's device.
  const bool copies_costs =
      M.device() != working_options(M).device() || M.scalar_type() != at::kDouble || !M.is_contiguous();
  frontend::check_problem_size(problem.shape, copies_costs);
  // The conversion to float64 would drop an imaginary part without a word.
  const at::Tensor* const inputs[] = {&M, &a, &b, problem.x0 ? &*problem.x0 : nullptr};
  for (const at::Tensor* t : inputs) {
    if (t != nullptr && t->is_complex()) throw std::runtime_error("M, a, b and x0 must be real tensors, not complex");
  }
  // The weight checks read host doubles: on a GPU this copies the n + m
  // weights to the host once; CPU float64 weights are read in place.
  problem.a_host = a.to(at::kCPU, at::kDouble).contiguous();
  problem.b_host = b.to(at::kCPU, at::kDouble).contiguous();
  problem.masses = frontend::check_problem_values(solver, problem.shape, reg, problem.a_host.const_data_ptr<double>(),
                                                  problem.b_host.const_data_ptr<double>());
  check_cost_tensor(M, problem.shape);
  if (problem.x0) check_x0_tensor(*problem.x0);
  return problem;
}

// The solver's inputs and outputs: float64 in device memory, row-major. An
// input that is one already is used as it is, without a copy. x0 is
// undefined when the caller gave none.
struct WorkingTensors {
  at::Tensor M, a, b, x0;
  at::Tensor P, dual;
};

// The second half of the conversion, on the solver's device: row-major
// inputs, x0 and the outputs.
void finish_working_tensors(WorkingTensors& working, const std::optional<at::Tensor>& x0_in,
                            const frontend::ProblemShape& shape, const at::TensorOptions& options) {
  working.M = working.M.contiguous();
  working.a = working.a.contiguous();
  working.b = working.b.contiguous();
  if (x0_in) working.x0 = x0_in->to(options).contiguous();
  working.P = at::empty({shape.rows, shape.cols}, options);
  working.dual = at::empty({static_cast<std::int64_t>(shape.n) + shape.m}, options);
}

// Runs the solver on PyTorch's current stream; returns the iterations done.
int solve_on_current_stream(Solver solver, WorkingTensors& working, const CheckedProblem& problem,
                            const SolveSettings& settings) {
  const double* x0 = working.x0.defined() ? working.x0.const_data_ptr<double>() : nullptr;
  const int n = problem.shape.n;
  const int m = problem.shape.m;
  const frontend::SplrOptions& options = problem.options;
  int niter = 0;
  const cudaStream_t stream = current_stream();
  // Ctrl-C stops the solve between two iterations.
  const InterruptScope interrupt(check_python_signals);
  if (solver == Solver::bcd) {
    sinkhorn_bcd_on_stream(working.M.const_data_ptr<double>(), working.a.const_data_ptr<double>(),
                           working.b.const_data_ptr<double>(), working.P.mutable_data_ptr<double>(), settings.reg,
                           settings.max_iter, settings.tol, n, m, &niter, x0, working.dual.mutable_data_ptr<double>(),
                           true, true, stream);
  } else {
    sinkhorn_splr_on_stream(working.M.const_data_ptr<double>(), working.a.const_data_ptr<double>(),
                            working.b.const_data_ptr<double>(), working.P.mutable_data_ptr<double>(), settings.reg,
                            settings.max_iter, settings.tol, n, m, &niter, options.density, options.shift,
                            options.sparsity_pattern_cycle, options.candidate_sinkhorn_iter, settings.verbose, x0,
                            working.dual.mutable_data_ptr<double>(), true, true, stream);
  }
  return niter;
}

// The result dictionary, in the caller's dtype and on the caller's device,
// and the report when one is asked for.
py::dict caller_result(Solver solver, WorkingTensors&& working, int niter, const at::Tensor& M_in,
                       const CheckedProblem& problem, const SolveSettings& settings) {
  // Read from the float64 plan, before it takes the caller's dtype.
  const bool unconverged = settings.verbose > 0 && niter == settings.max_iter &&
                           !plan_meets_stop_test(solver, working.P, problem.a_host, problem.b_host, settings.tol);
  // A no-op when M was float64 where the solver ran. An integer M keeps
  // float64: its dtype would truncate every plan entry to 0 or 1 and the
  // duals to whole numbers.
  const at::TensorOptions result_options =
      at::isFloatingType(M_in.scalar_type()) ? M_in.options() : M_in.options().dtype(at::kDouble);
  working.P = working.P.to(result_options);
  working.dual = working.dual.to(result_options);
  py::dict result = frontend::make_result(niter, py::cast(working.P), py::cast(working.dual));
  if (settings.verbose > 0) {
    frontend::print_report(solver == Solver::bcd ? "torch_sinkhorn_bcd" : "torch_sinkhorn_splr", problem.shape.n,
                           problem.shape.m, settings.reg, settings.tol, settings.max_iter, niter, unconverged,
                           problem.masses);
  }
  return result;
}

py::dict solve(Solver solver, const at::Tensor& M_in, const at::Tensor& a_in, const at::Tensor& b_in,
               const SolveSettings& settings, const py::kwargs& kwargs) {
  const CheckedProblem problem = check_problem(solver, M_in, a_in, b_in, settings.reg, kwargs);
  const at::TensorOptions options = working_options(M_in);
  WorkingTensors working{M_in.to(options), a_in.to(options), b_in.to(options)};
#if defined(QUELM_DEVICE_CUDA)
  // The solver works on the current device: make it M's for the call, and
  // give the caller's current device back on every way out.
  const c10::cuda::CUDAGuard device_guard(working.M.device());
#endif
  finish_working_tensors(working, problem.x0, problem.shape, options);
  const int niter = solve_on_current_stream(solver, working, problem, settings);
  return caller_result(solver, std::move(working), niter, M_in, problem, settings);
}

}  // namespace

py::dict torch_sinkhorn_bcd(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, double reg, double tol,
                            int max_iter, int verbose, const py::kwargs& kwargs) {
  return solve(Solver::bcd, M, a, b, {reg, tol, max_iter, verbose}, kwargs);
}

py::dict torch_sinkhorn_splr(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, double reg, double tol,
                             int max_iter, int verbose, const py::kwargs& kwargs) {
  return solve(Solver::splr, M, a, b, {reg, tol, max_iter, verbose}, kwargs);
}

}  // namespace quelm
