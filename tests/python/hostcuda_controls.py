"""ctypes access to the host device layer's test controls (fault injection,
live allocation count, thread order). The layer is the shared library that
the extension module itself loaded, so the state is the same one."""

import ctypes
import os
import threading
import time

import pytest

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
        lib.hostcuda_set_capacity.argtypes = [ctypes.c_size_t]
        lib.hostcuda_set_capacity.restype = None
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
        lib.hostcuda_bus_bytes.argtypes = [ctypes.c_int]
        lib.hostcuda_bus_bytes.restype = ctypes.c_longlong
        lib.hostcuda_cudss_analyses.argtypes = []
        lib.hostcuda_cudss_analyses.restype = ctypes.c_longlong
        self._lib = lib
        self.path = path

    def fail_nth_call(self, kind, nth, error=ERROR_MEMORY_ALLOCATION):
        self._lib.hostcuda_fail_nth_call(kind, nth, error)

    def reset_faults(self):
        self._lib.hostcuda_reset_faults()

    def set_capacity(self, nbytes):
        """Device memory of nbytes (0: the machine's); reset_faults lifts it."""
        self._lib.hostcuda_set_capacity(nbytes)

    def live_allocations(self):
        return self._lib.hostcuda_live_allocations()

    def live_allocations_settled(self, expected, seconds=5.0):
        """live_allocations() once it equals `expected`, or after `seconds`: a
        finished thread unpins the host memory it kept at its exit, which may
        come just after Python's join returns."""
        deadline = time.monotonic() + seconds
        while (live := self.live_allocations()) != expected and time.monotonic() < deadline:
            time.sleep(0.001)
        return live

    def live_allocations_steady(self, quiet=0.2, seconds=5.0):
        """live_allocations() once it has held for `quiet` seconds (or after
        `seconds`): the baseline of a leak check, which an earlier test's
        finished thread can still lower as it unpins its kept host memory."""
        deadline = time.monotonic() + seconds
        live, since = self.live_allocations(), time.monotonic()
        while time.monotonic() - since < quiet and time.monotonic() < deadline:
            time.sleep(0.005)
            if (now := self.live_allocations()) != live:
                live, since = now, time.monotonic()
        return live

    def live_cudss_objects(self):
        return self._lib.hostcuda_live_cudss_objects()

    def set_thread_order(self, order, seed=0):
        self._lib.hostcuda_set_thread_order(order, seed)

    def set_deferred(self, on):
        self._lib.hostcuda_set_deferred(on)

    def deferred(self):
        return self._lib.hostcuda_deferred()

    def bus_bytes(self):
        """Bytes copied (host to device, device to host) since the process started."""
        return self._lib.hostcuda_bus_bytes(0), self._lib.hostcuda_bus_bytes(1)

    def queue_device_copy(self, dst, src, nbytes):
        """cudaMemcpyAsync(dst, src, nbytes, cudaMemcpyDeviceToDevice, cudaStreamLegacy)
        through the layer's C++ entry: in deferred mode the copy waits until
        something waits for that stream, as a producer's write on a GPU may."""
        copy = self._lib._Z15cudaMemcpyAsyncPvPKvm14cudaMemcpyKindP11CUstream_st
        copy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_void_p]
        copy.restype = ctypes.c_int
        device_to_device, legacy_stream = 3, 1
        assert copy(dst, src, nbytes, device_to_device, legacy_stream) == 0

    def cudss_analyses(self):
        """cuDSS calls that ran analysis phases since the process started."""
        return self._lib.hostcuda_cudss_analyses()


def in_a_new_thread(call):
    """call() in a thread of its own, its exception raised here. A thread
    keeps the mapped host memory of its solves for its next ones and unpins
    it when it exits: a solve in a new thread pins afresh and leaves nothing
    behind."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as exc:  # carried to the caller
            outcome["error"] = exc

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def load():
    """The host layer next to the extension module, or None in the cuda build."""
    path = os.path.join(os.path.dirname(quelm.__file__), "libhostcuda.so")
    return HostLayer(path) if os.path.exists(path) else None


def refused_before_device_work(host_layer, call, error=RuntimeError):
    """The text of the `error` that `call` must raise before any device
    allocation (the first one would raise a device error instead)."""
    host_layer.fail_nth_call(MALLOC, 1)
    with pytest.raises(error) as raised:
        call()
    return str(raised.value)
