/*
 * Moves float64 arrays between Python and device memory. cuda_array_view turns the caller's array
 * into an address, a shape and a layout flag, and leaves it to device_plan, device_to_host and the
 * DeviceCosts constructor to refuse what they cannot use. DeviceArray allocates memory or points
 * into another one's, and the bindings show it to other libraries by address, without a copy.
 * CurrentDevice brackets the device calls that must run on a given device and puts the thread's
 * former device back. The longer waits release the interpreter lock, so Python objects are read
 * before them and built after them.
 */
#include "api/device_arrays.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/dlpack_export.h"
#include "device/device_check.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quelm {

namespace {

// Walks the axes from last to first, carrying the byte stride that packed doubles would have.
// Shape (3, 4) expects 8, then 4 * 8 = 32, so strides (32, 8) pass, while the column-major (8, 24)
// fails at the last axis because 24 is not 8.
bool c_contiguous(const std::vector<std::int64_t>& shape, const py::object& strides) {
  // The array interface gives strides of None to mean packed in C order.
  if (strides.is_none()) return true;
  const auto given = strides.cast<std::vector<std::int64_t>>();
  if (given.size() != shape.size()) return false;
  std::int64_t expected = sizeof(double);
  for (std::size_t k = shape.size(); k-- > 0;) {
    // A line of one element may carry any stride.
    if (shape[k] != 1 && given[k] != expected) return false;
    expected *= shape[k];
  }
  return true;
}

}  // namespace

// Reads Python attributes, so the caller must hold the interpreter lock. A wrong dtype or layout
// does not throw here: it only clears float64_c_contiguous, which each caller has to test before
// using the address as a double*.
CudaArrayView cuda_array_view(const py::handle& value, const char* name) {
  if (!py::hasattr(value, "__cuda_array_interface__")) {
    throw py::type_error(std::string(name) + " must present __cuda_array_interface__");
  }
  const py::dict interface = value.attr("__cuda_array_interface__");
  CudaArrayView view;
  view.shape = interface["shape"].cast<std::vector<std::int64_t>>();
  view.data = interface["data"].cast<py::tuple>()[0].cast<std::uintptr_t>();
  // The strides key is optional in the interface; a missing one is treated like None.
  const py::object strides = interface.contains("strides") ? py::object(interface["strides"]) : py::none();
  // "<f8" is the little-endian 8-byte float. The type is tested first, since c_contiguous assumes
  // elements of sizeof(double).
  view.float64_c_contiguous = interface["typestr"].cast<std::string>() == "<f8" && c_contiguous(view.shape, strides);
  return view;
}

CurrentDevice::CurrentDevice(int device) {
  CUDA_CHECK(cudaGetDevice(&previous_));
  // The switch is skipped when the device is already current; the destructor sets previous_ back
  // in either case.
  if (device != previous_) CUDA_CHECK(cudaSetDevice(device));
}

// The status is dropped because a destructor must not throw.
CurrentDevice::~CurrentDevice() { (void)cudaSetDevice(previous_); }

// A shape with a zero extent allocates nothing and leaves data_ null, which the destructor relies
// on.
DeviceArray::DeviceArray(std::vector<std::int64_t> shape, int device) : shape_(std::move(shape)), device_(device) {
  const CurrentDevice current(device_);
  if (size() > 0) CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&data_), size() * sizeof(double)));
}

// shape_ loses its first axis before the body runs, so size() here is already that of one entry.
// With a whole of shape (5, 3, 4) and index 2, the view has shape (3, 4) and starts 2 * 12 = 24
// doubles in. The index is not checked here; __getitem__ does that.
DeviceArray::DeviceArray(const DeviceArray& whole, std::int64_t index)
    : shape_(whole.shape_.begin() + 1, whole.shape_.end()), device_(whole.device_), owns_(false) {
  data_ = whole.data_ + static_cast<std::size_t>(index) * size();
}

DeviceArray::~DeviceArray() {
  // A view leaves the memory to the array it points into, and an empty array has none to free.
  if (!owns_ || data_ == nullptr) return;
  int previous = 0;
  if (cudaGetDevice(&previous) != cudaSuccess) return;
  (void)cudaSetDevice(device_);
  (void)cudaFree(data_);
  (void)cudaSetDevice(previous);
}

// The product starts from a 64-bit 1, so it is formed in 64 bits, an empty shape counts as one
// element, and a zero extent gives 0.
std::size_t DeviceArray::size() const {
  return static_cast<std::size_t>(
      std::accumulate(shape_.begin(), shape_.end(), std::int64_t{1}, std::multiplies<std::int64_t>()));
}

// The returned object keeps the memory behind `data` alive, so a caller must hold on to `array`
// for as long as it writes through the pointer.
DevicePlan device_plan(const py::object& plan_out, const std::vector<std::int64_t>& shape, int device) {
  if (plan_out.is_none()) {
    py::object plan = py::cast(std::make_unique<DeviceArray>(shape, device));
    // Taken before the return statement moves `plan` away. The address stays valid because the
    // DeviceArray itself does not move, only the reference to it.
    double* data = plan.cast<DeviceArray&>().data();
    return {std::move(plan), data};
  }
  const CudaArrayView out = cuda_array_view(plan_out, "plan_out");
  // Shapes must agree axis by axis: an array of shape (1, n, m) is refused for a plan of shape (n,
  // m), although it holds as many entries.
  if (out.shape != shape || !out.float64_c_contiguous) {
    throw std::invalid_argument("plan_out must be a C-contiguous float64 device array of M's shape");
  }
  return {plan_out, reinterpret_cast<double*>(out.data)};
}

void register_device_arrays(py::module_& module) {
  py::class_<DeviceArray>(module, "DeviceArray",
                          "Float64 device memory, C-contiguous, owned (or a view of one entry of another, indexed "
                          "along its first axis): the results of a solve on device data whose library cannot "
                          "allocate them. Presents __cuda_array_interface__ and DLPack to any "
                          "consumer (torch.as_tensor, cupy.asarray, jax.dlpack.from_dlpack).")
      .def_static(
          "from_host",
          [](const py::array_t<double, py::array::c_style | py::array::forcecast>& values, int device) {
            std::vector<std::int64_t> shape(values.shape(), values.shape() + values.ndim());
            auto array = std::make_unique<DeviceArray>(std::move(shape), device);
            // The constructor has already put the former device back, so the copy selects the
            // device again.
            const CurrentDevice current(device);
            CUDA_CHECK(
                cudaMemcpy(array->data(), values.data(), array->size() * sizeof(double), cudaMemcpyHostToDevice));
            return array;
          },
          "A device copy of a host array (float64).", "values"_a, "device"_a = 0)
      .def(
          "to_host",
          [](const DeviceArray& self) {
            py::array_t<double> host(std::vector<py::ssize_t>(self.shape().begin(), self.shape().end()));
            const CurrentDevice current(self.device());
            CUDA_CHECK(
                cudaMemcpy(host.mutable_data(), self.data(), self.size() * sizeof(double), cudaMemcpyDeviceToHost));
            return host;
          },
          "A NumPy copy.")
      .def(
          "__dlpack__",
          [](const py::object& self, const py::object& /*stream*/, const py::kwargs& /*newer_protocol_options*/) {
            // Written before the solve returned: ready for any consumer stream.
            const DeviceArray& array = self.cast<const DeviceArray&>();
            // The capsule holds the Python object, not just the address. For a view that object in
            // turn keeps the whole array alive through keep_alive.
            return dlpack::float64_capsule(self, array.data(), array.shape(), array.device());
          },
          "A DLPack capsule of the memory, without a copy (torch.from_dlpack, jax.dlpack.from_dlpack, "
          "cupy.from_dlpack).",
          "stream"_a = py::none())
      .def("__dlpack_device__",
           [](const DeviceArray& self) { return py::make_tuple(static_cast<int>(dlpack::kCUDA), self.device()); })
      .def(
          "__getitem__",
          [](const DeviceArray& self, std::int64_t index) {
            // A zero-dimensional array has no axis to index, so its length of 0 makes every index
            // fail. Negative indices count from the end: with length 5, -1 becomes 4 and -6
            // becomes -1, which is refused. The IndexError also ends a Python loop over the array.
            const std::int64_t length = self.shape().empty() ? 0 : self.shape().front();
            if (index < 0) index += length;
            if (index < 0 || index >= length) throw py::index_error("DeviceArray index out of range");
            // The view owns nothing; keep_alive below ties the array it came from to the view's
            // lifetime.
            return std::make_unique<DeviceArray>(self, index);
          },
          py::keep_alive<0, 1>(), "Entry `index` along the first axis, a view of the same memory.", "index"_a)
      .def_property_readonly("shape", [](const DeviceArray& self) { return py::tuple(py::cast(self.shape())); })
      .def_property_readonly("device", &DeviceArray::device)
      .def_property_readonly("__cuda_array_interface__",
                             [](const DeviceArray& self) {
                               // Written before the solve returned: no stream to order after.
                               return py::dict(
                                   "shape"_a = py::tuple(py::cast(self.shape())), "typestr"_a = "<f8",
                                   "data"_a = py::make_tuple(reinterpret_cast<std::uintptr_t>(self.data()), false),
                                   "version"_a = 3, "strides"_a = py::none(), "stream"_a = py::none());
                             })
      .def("__repr__", [](const DeviceArray& self) {
        // Python formats the tuple, so one axis prints as "(3,)".
        return "DeviceArray(shape=" + py::str(py::tuple(py::cast(self.shape()))).cast<std::string>() +
               ", device=" + std::to_string(self.device()) + ")";
      });

  module.def(
      "device_to_host",
      [](const py::object& value, const std::string& name) {
        const CudaArrayView view = cuda_array_view(value, name.c_str());
        if (!view.float64_c_contiguous) {
          throw py::type_error(name + " must be float64 and C-contiguous when it is a device array of " +
                               py::str(py::type::of(value).attr("__name__")).cast<std::string>());
        }
        // Declared before the lock is released, so that if the copy throws, the lock is held again
        // by the time this array is destroyed.
        py::array_t<double> host(std::vector<py::ssize_t>(view.shape.begin(), view.shape.end()));
        py::gil_scoped_release release;
        // The legacy default stream's copy waits for the producer's work on
        // any blocking stream, as a consumer of the interface may assume.
        CUDA_CHECK(cudaMemcpy(host.mutable_data(), reinterpret_cast<const double*>(view.data),
                              host.size() * sizeof(double), cudaMemcpyDeviceToHost));
        return host;
      },
      "A NumPy copy of a float64 C-contiguous array presenting __cuda_array_interface__.", "value"_a, "name"_a);

  py::class_<DeviceCosts>(module, "DeviceCosts",
                          "A device cost matrix prepared for solve_splr and solve_sinkhorn: its lines of positive "
                          "weight, gathered on the device when some are left out, and inspected in one pass.")
      .def(py::init([](const py::object& M, std::vector<int> kept_rows, std::vector<int> kept_columns,
                       std::uintptr_t stream, int device) {
             const CudaArrayView view = cuda_array_view(M, "M");
             if (view.shape.size() != 2 || !view.float64_c_contiguous) {
               throw py::type_error("M must be a C-contiguous float64 device matrix");
             }
             // Declared outside the block so that it outlives the release of the lock: the
             // DeviceCosts below copies the reference to M, which needs the lock.
             std::unique_ptr<KeptDeviceCosts> kept;
             {
               // The inspection waits for the device.
               py::gil_scoped_release release;
               const CurrentDevice current(device);
               kept = std::make_unique<KeptDeviceCosts>(
                   reinterpret_cast<const double*>(view.data), static_cast<int>(view.shape[0]),
                   static_cast<int>(view.shape[1]), std::move(kept_rows), std::move(kept_columns),
                   reinterpret_cast<cudaStream_t>(stream));
             }
             return DeviceCosts{M, device, std::move(kept)};
           }),
           "M"_a, "kept_rows"_a, "kept_columns"_a, "stream"_a, "device"_a)
      .def_property_readonly("inspection",
                             [](const DeviceCosts& self) {
                               const CostInspection& found = self.kept->inspection();
                               py::object invalid = py::none();
                               if (found.first_invalid) {
                                 // first_invalid is a single index into the inspected entries;
                                 // caller_position gives the row and column to report for it.
                                 const auto [i, j] = self.kept->caller_position(*found.first_invalid);
                                 invalid = py::make_tuple(i, j, found.invalid_value);
                               }
                               // With no finite entry, finite_min is +inf and finite_max is -inf,
                               // and both reach Python as such.
                               return py::dict("invalid"_a = invalid, "forbids_pairs"_a = found.forbids_pairs,
                                               "finite_min"_a = found.finite_min, "finite_max"_a = found.finite_max);
                             })
      .def(
          "stranded_lines",
          [](const DeviceCosts& self) {
            // A plain struct is filled without the lock; the Python tuple is made once the lock is
            // back.
            StrandedLines stranded;
            {
              py::gil_scoped_release release;
              const CurrentDevice current(self.device);
              stranded = self.kept->stranded_lines();
            }
            return py::make_tuple(stranded.row, stranded.column);
          },
          "(row, column) of the caller's M with no finite cost towards the other side's kept lines, -1 for none.");
}

}  // namespace quelm
