"""A Sinkhorn solve on point clouds whose rows are sharded over processes.

Run with torchrun (gloo on CPUs, the host build):
    PYTHONPATH=build/host/python .venv/bin/torchrun --nproc-per-node 2 examples/sharded_solve.py
Every rank makes the same clouds here; in practice each loads its own rows.
"""

import numpy as np
import torch.distributed as dist

import quelm
import quelm.distributed

dist.init_process_group("gloo")
rank, ranks = dist.get_rank(), dist.get_world_size()
rng = np.random.default_rng(0)
n, m = 3000, 2000
x, y = rng.random((n, 3)), rng.random((m, 3))
a, b = np.full(n, 1 / n), np.full(m, 1 / m)
rows = np.array_split(np.arange(n), ranks)[rank]  # this rank's block of x

result = quelm.distributed.solve(x[rows], a[rows], b, 1e-2, y=y, acceleration="momentum")
print(
    f"rank {rank}: rows {result.row_offset}..{result.row_offset + len(result.alpha) - 1}, "
    f"{result.niter} sweeps, converged {result.converged}, marginal error {result.marginal_error:.2e}"
)
if rank == 0:
    whole = quelm.solve(x=x, y=y, a=a, b=b, reg=1e-2, return_plan=False)
    gap = np.abs(result.alpha - np.asarray(whole.alpha)[rows]).max()
    print(f"one process: {whole.niter} sweeps; largest difference of rank 0's duals {gap:.1e}")
dist.destroy_process_group()
