"""What quelm.solve adds around the solver core, from the host layer's counts:
bytes copied across the bus each way per solve (in units of M's size), and
the share of the call spent in Python outside the core (wall time of the
call minus the core entry's, over the call's).

Host build only (the counters live in the host layer). NumPy inputs, and
device inputs: a DeviceArray over the host layer's device memory, which
presents __cuda_array_interface__ as a CUDA tensor or a CuPy array does;
each as one matrix and as a batch of --batch matrices (M then the stack).
Time it with glibc reusing memory, as the README says:

  GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=68719476736 \\
    PYTHONPATH=build/host/python .venv/bin/python bench/front_door_bench.py
"""

import argparse
import time

import numpy as np

import quelm
from passes import host_layer
from quelm import _core, _solve


def cloud(n, m, seed=0):
    rng = np.random.default_rng(seed)
    x, y = rng.random((n, 2)), rng.random((m, 2))
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return M / M.max()


class TimedCore:
    """Wraps the core entries so that their wall time is known."""

    def __init__(self):
        self.seconds = 0.0
        # The device inspection of a device M is the core's work too.
        names = ("solve_splr", "solve_sinkhorn", "DeviceCosts", "solve_splr_batch", "solve_sinkhorn_batch")
        self.entries = {name: getattr(_core, name) for name in (*names, "DeviceCostStack")}

    def __enter__(self):
        for name, entry in self.entries.items():

            def timed(*args, _entry=entry, **kwargs):
                start = time.perf_counter()
                try:
                    return _entry(*args, **kwargs)
                finally:
                    self.seconds += time.perf_counter() - start

            setattr(_solve._core, name, timed)
        return self

    def __exit__(self, *exc):
        for name, entry in self.entries.items():
            setattr(_solve._core, name, entry)
        return False


def measure(layer, M, method, reg, return_plan):
    up, down = layer.hostcuda_bus_bytes(0), layer.hostcuda_bus_bytes(1)
    with TimedCore() as core:
        start = time.perf_counter()
        result = quelm.solve(M, reg=reg, method=method, return_plan=return_plan)
        call = time.perf_counter() - start
    size = 8 * np.prod(M.shape)
    return {
        "up": (layer.hostcuda_bus_bytes(0) - up) / size,
        "down": (layer.hostcuda_bus_bytes(1) - down) / size,
        "python": (call - core.seconds) / call,
        "call": call,
        "niter": int(np.max(result.niter)),  # a batch's slowest problem
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 3000])
    parser.add_argument("--reg", type=float, default=0.1)
    parser.add_argument("--batch", type=int, default=4, help="problems of the batch rows")
    args = parser.parse_args()
    layer = host_layer()
    print("n x n    | M          | method   | plan | to device | to host | Python outside the core | call")
    for n in args.sizes:
        M_host = cloud(n, n)
        stack = np.stack([cloud(n, n, seed=k) for k in range(args.batch)])
        inputs = (
            ("NumPy", M_host),
            ("device", _core.DeviceArray.from_host(M_host)),
            (f"NumPy x{args.batch}", stack),
            (f"device x{args.batch}", _core.DeviceArray.from_host(stack)),
        )
        for where, M in inputs:
            for method in ("sinkhorn", "splr"):
                for return_plan in (True, False):
                    measure(layer, M, method, args.reg, return_plan)  # warm the thread's caches
                    row = measure(layer, M, method, args.reg, return_plan)
                    print(
                        f"{n:>4} x {n:<4}| {where:<11}| {method:<9}| {'yes' if return_plan else 'no':<5}| "
                        f"{row['up']:7.3f} M | "
                        f"{row['down']:5.3f} M | {100 * row['python']:21.1f} % | {row['call']:.3f} s "
                        f"({row['niter']} iterations)"
                    )


if __name__ == "__main__":
    main()
