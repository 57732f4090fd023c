"""One rank of a sharded solve, spawned by test_torch_distributed.py:
python sharded_worker.py CASE_JSON RANK. Joins a gloo group through a
FileStore, solves its block of rows and writes its result to
OUT_DIR/rank{RANK}.npz (or the error it raised to rank{RANK}.err)."""

import json
import sys

import numpy as np
import torch.distributed as dist

import quelm.distributed


def main():
    case = json.loads(open(sys.argv[1]).read())
    rank = int(sys.argv[2])
    bounds = case["bounds"]
    ranks = len(bounds) - 1
    dist.init_process_group("gloo", store=dist.FileStore(case["store"], ranks), rank=rank, world_size=ranks)
    try:
        problem = np.load(case["problem"])
        lo, hi = bounds[rank], bounds[rank + 1]
        costs = problem["x"] if "x" in problem else problem["M"]
        kwargs = dict(case["options"], **case["rank_options"].get(str(rank), {}))
        reg = kwargs.pop("reg", case["reg"])
        if "y" in problem:
            kwargs["y"] = problem["y"]
        errors = []
        result = quelm.distributed.solve(
            costs[lo:hi],
            problem["a"][lo:hi],
            problem["b"],
            reg,
            callback=lambda it, error, objective: errors.append(error),
            **kwargs,
        )
        np.savez(
            f"{case['out']}/rank{rank}.npz",
            alpha=result.alpha,
            beta=result.beta,
            niter=result.niter,
            converged=result.converged,
            marginal_error=result.marginal_error,
            row_offset=result.row_offset,
            errors=result.errors,
            callback_errors=np.array(errors),
        )
    except Exception as error:  # reported to the test, which fails on it
        open(f"{case['out']}/rank{rank}.err", "w").write(f"{type(error).__name__}: {error}")
    finally:
        dist.destroy_process_group()


if __name__ == "__main__":
    main()
