#include "api/dlpack_export.h"

#include <Python.h>

#include <memory>
#include <vector>

namespace py = pybind11;

namespace quelm::dlpack {

namespace {

constexpr const char* kCapsuleName = "dltensor";

// What a managed tensor keeps: its shape and a strong reference to the
// array that owns the memory.
struct Context {
  ManagedTensor tensor;
  std::vector<std::int64_t> shape;
  PyObject* owner;
};

// Consumers may call it from any thread, with or without the interpreter
// lock.
void release(ManagedTensor* tensor) {
  auto* context = static_cast<Context*>(tensor->manager_ctx);
  const PyGILState_STATE state = PyGILState_Ensure();
  Py_DECREF(context->owner);
  PyGILState_Release(state);
  delete context;
}

// The capsule's destructor: a consumer that took the tensor renamed the
// capsule ("used_dltensor") and owns its release.
void release_unconsumed(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kCapsuleName)) return;
  auto* tensor = static_cast<ManagedTensor*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  tensor->deleter(tensor);
}

}  // namespace

py::capsule float64_capsule(const py::object& owner, double* data, const std::vector<std::int64_t>& shape, int device) {
  auto context = std::make_unique<Context>();
  context->shape = shape;
  context->owner = owner.ptr();
  context->tensor.dl_tensor = Tensor{data,
                                     Device{kCUDA, device},
                                     static_cast<std::int32_t>(shape.size()),
                                     DataType{kFloat, 64, 1},
                                     context->shape.data(),
                                     nullptr,
                                     0};
  context->tensor.manager_ctx = context.get();
  context->tensor.deleter = release;
  PyObject* capsule = PyCapsule_New(&context->tensor, kCapsuleName, release_unconsumed);
  if (capsule == nullptr) throw py::error_already_set();
  Py_INCREF(context->owner);
  context.release();
  return py::reinterpret_steal<py::capsule>(capsule);
}

}  // namespace quelm::dlpack
