/*
 * Prepares a stack of B cost matrices in device memory for the batched solves and reports on it to
 * Python. inspected_stack checks the layout, keeps a reference to the caller's array and runs one
 * inspection over all entries; the properties and methods then work from that stored result or
 * start further passes on the same stream. Only weights go to the device and only findings come
 * back. Device work runs without the interpreter lock and with the stack's device current.
 */
#include "api/device_cost_stack.h"

#include <pybind11/stl.h>

#include <stdexcept>
#include <vector>

#include "api/batch_bindings.h"
#include "api/device_arrays.h"
#include "api/entry_options.h"
#include "device/device_buffer.h"
#include "device/device_check.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quelm {

namespace {

DeviceCostStack inspected_stack(const py::object& M, std::uintptr_t stream, int device) {
  const CudaArrayView view = cuda_array_view(M, "M");
  if (view.shape.size() != 3 || !view.float64_c_contiguous) {
    throw py::type_error("M must be a C-contiguous float64 device stack of matrices (B, n, m)");
  }
  // Sees the 64-bit extents, before they are narrowed to int below.
  check_batch_shape(view.shape[0], view.shape[1], view.shape[2]);
  // Copies the reference to M while the lock is still held; the inspection stays empty until the
  // pass below fills it.
  DeviceCostStack stack{M,
                        reinterpret_cast<const double*>(view.data),
                        static_cast<int>(view.shape[0]),
                        static_cast<int>(view.shape[1]),
                        static_cast<int>(view.shape[2]),
                        device,
                        reinterpret_cast<cudaStream_t>(stream),
                        {}};
  {
    // The inspection waits for the device.
    py::gil_scoped_release release;
    const CurrentDevice current(device);
    // The count is formed in size_t, since a stack can exceed the range of int: 100 matrices of
    // 5000 x 5000 hold 2.5e9 entries.
    stack.inspection =
        inspect_entries(stack.costs, stack.problem_size() * static_cast<std::size_t>(stack.batch), stack.stream);
  }
  return stack;
}

// The weights on the caller's stream (vectors: all that crosses the bus).
DeviceBuffer<double> uploaded(const HostArray& weights, cudaStream_t stream) {
  // The copy is queued on `stream`, so later work on that stream sees the weights. The host array
  // must outlive the copy; stranded_lines ensures this by holding both arrays until its pass has
  // waited for the stream.
  DeviceBuffer<double> device(static_cast<std::size_t>(weights.size()), stream);
  CUDA_CHECK(
      cudaMemcpyAsync(device.data(), weights.data(), device.size() * sizeof(double), cudaMemcpyHostToDevice, stream));
  return device;
}

}  // namespace

void register_device_cost_stack(py::module_& module) {
  py::class_<DeviceCostStack>(module, "DeviceCostStack",
                              "A device stack of cost matrices (B, n, m) prepared for the batched entries: used in "
                              "place, and inspected in one pass over the whole stack.")
      .def(py::init(&inspected_stack), "M"_a, "stream"_a, "device"_a)
      .def_property_readonly(
          "inspection",
          [](const DeviceCostStack& self) {
            const CostInspection& found = self.inspection;
            py::object invalid = py::none();
            if (found.first_invalid) {
              // The index counts through the whole stack. With n = 2 and m = 3 a problem has 6
              // entries, so index 10 is problem 1, entry 4 within it, and hence row 1, column 1.
              const std::int64_t index = *found.first_invalid;
              const auto size = static_cast<std::int64_t>(self.problem_size());
              const std::int64_t problem = index / size;
              const std::int64_t within = index - problem * size;
              invalid = py::make_tuple(problem, within / self.m, within % self.m, found.invalid_value);
            }
            // No finite range is given here, as it would span all problems; problem_inspection
            // gives that of a single one.
            return py::dict("invalid"_a = invalid, "forbids_pairs"_a = found.forbids_pairs);
          },
          "invalid: (problem, row, column, value) of the first NaN or -inf in the stack's order, or None; "
          "forbids_pairs: whether any entry is +inf.")
      .def(
          "stranded_lines",
          [](const DeviceCostStack& self, const py::object& a, const py::object& b) {
            const HostArray a_host = contiguous(a);
            const HostArray b_host = contiguous(b);
            // The pass takes B n and B m weights from the uploaded buffers. Only totals are
            // compared, so a flat vector of the right length is accepted too.
            if (a_host.size() != static_cast<py::ssize_t>(self.batch) * self.n ||
                b_host.size() != static_cast<py::ssize_t>(self.batch) * self.m) {
              throw std::invalid_argument("a must have B n entries and b B m");
            }
            std::vector<StrandedLines> stranded;
            {
              py::gil_scoped_release release;
              // Declared before the buffers, so they are destroyed first, while the stack's device
              // is still current.
              const CurrentDevice current(self.device);
              const DeviceBuffer<double> a_device = uploaded(a_host, self.stream);
              const DeviceBuffer<double> b_device = uploaded(b_host, self.stream);
              stranded = find_stranded_lines(self.costs, self.batch, self.n, self.m, a_device.data(), b_device.data(),
                                             self.stream);
            }
            py::list lines;
            // The position in the list is the problem's number.
            for (const StrandedLines& line : stranded) lines.append(py::make_tuple(line.row, line.column));
            return lines;
          },
          "Each problem's (row, column) of positive weight with no finite cost towards the other side's positive "
          "weights, -1 for none: one pass over the stack. a (B, n), b (B, m): the problems' weights.",
          "a"_a, "b"_a)
      .def(
          "problem_inspection",
          [](const DeviceCostStack& self, int problem) {
            // Negative numbers are refused, not counted from the end as DeviceArray does.
            if (problem < 0 || problem >= self.batch) throw py::index_error("no such problem in the stack");
            CostInspection found;
            {
              py::gil_scoped_release release;
              const CurrentDevice current(self.device);
              // Problems lie back to back, so with n = 2 and m = 3 problem 2 starts at entry 12.
              // Each call makes a new pass; nothing is stored in the stack.
              found = inspect_entries(self.costs + static_cast<std::size_t>(problem) * self.problem_size(),
                                      self.problem_size(), self.stream);
            }
            return py::dict("forbids_pairs"_a = found.forbids_pairs, "finite_min"_a = found.finite_min,
                            "finite_max"_a = found.finite_max);
          },
          "One problem's forbidden pairs and finite range: a pass over its matrix only.", "problem"_a);
}

}  // namespace quelm
