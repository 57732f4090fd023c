"""ctypes access to the host device layer's test controls (fault injection,
live allocation count, thread order). The layer is the shared library that
the extension module itself loaded, so the state is the same one."""

import ctypes
import os

import quelm

MALLOC, HOST_ALLOC, MEMCPY, MEMSET, LAUNCH, STREAM_CREATE, SYNCHRONIZE, CUDSS_EXECUTE = range(8)
ERROR_MEMORY_ALLOCATION = 2
ERROR_UNKNOWN = 999


class HostLayer:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.hostcuda_fail_nth_call.argtypes = [ctypes.c_int, ctypes.c_longlong, ctypes.c_int]
        lib.hostcuda_fail_nth_call.restype = None
        lib.hostcuda_reset_faults.argtypes = []
        lib.hostcuda_reset_faults.restype = None
        lib.hostcuda_live_allocations.argtypes = []
        lib.hostcuda_live_allocations.restype = ctypes.c_size_t
        lib.hostcuda_live_cudss_objects.argtypes = []
        lib.hostcuda_live_cudss_objects.restype = ctypes.c_size_t
        lib.hostcuda_set_thread_order.argtypes = [ctypes.c_int, ctypes.c_uint]
        lib.hostcuda_set_thread_order.restype = None
        lib.hostcuda_set_deferred.argtypes = [ctypes.c_int]
        lib.hostcuda_set_deferred.restype = None
        lib.hostcuda_deferred.argtypes = []
        lib.hostcuda_deferred.restype = ctypes.c_int
        self._lib = lib
        self.path = path

    def fail_nth_call(self, kind, nth, error=ERROR_MEMORY_ALLOCATION):
        self._lib.hostcuda_fail_nth_call(kind, nth, error)

    def reset_faults(self):
        self._lib.hostcuda_reset_faults()

    def live_allocations(self):
        return self._lib.hostcuda_live_allocations()

    def live_cudss_objects(self):
        return self._lib.hostcuda_live_cudss_objects()

    def set_thread_order(self, order, seed=0):
        self._lib.hostcuda_set_thread_order(order, seed)

    def set_deferred(self, on):
        self._lib.hostcuda_set_deferred(on)

    def deferred(self):
        return self._lib.hostcuda_deferred()


def load():
    """The host layer next to the extension module, or None in the cuda build."""
    path = os.path.join(os.path.dirname(quelm.__file__), "libhostcuda.so")
    return HostLayer(path) if os.path.exists(path) else None
