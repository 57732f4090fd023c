"""The torch front-end's solve is ordered on PyTorch's current stream: work
the caller queued there before the call, such as the writes that made the
inputs, is seen by the solve without a synchronize.

On a GPU the inputs are made under torch.cuda.stream(s) behind a spin of
the device. In the host build PyTorch has no CUDA streams and the current
stream is the legacy default stream; there the host layer's deferred mode
holds a write queued on it until something waits, so a solve that did not
order its work after that stream would read the inputs from before it."""

import numpy as np
import pytest
import torch

import hostcuda_controls
import quelm
from quelm import _backend_numpy, _backend_torch
from reference import point_cloud_problem

numpy_functions = _backend_numpy.numpy
torch_functions = _backend_torch.torch
SOLVERS = ["sinkhorn_bcd", "sinkhorn_splr"]

on_host_build = hostcuda_controls.load() is not None
requires_gpu = pytest.mark.skipif(
    on_host_build or not torch.cuda.is_available(), reason="needs the cuda build and a GPU"
)


@pytest.fixture(scope="module")
def problem():
    return point_cloud_problem(12, 9, seed=5)


@requires_gpu
@pytest.mark.parametrize("solver", SOLVERS)
def test_gpu_inputs_made_on_a_side_stream_behind_a_spin(problem, solver):
    M, a, b = problem
    want = getattr(numpy_functions, solver)(M, a, b, 0.05, max_iter=30)
    # float32, transposed: the front-end's conversion to contiguous float64
    # is queued on the side stream too, after its checks.
    sources = [torch.tensor(M.T.astype(np.float32), device="cuda"), *(torch.tensor(x, device="cuda") for x in (a, b))]
    torch.cuda.synchronize()
    side = torch.cuda.Stream()
    with torch.cuda.stream(side):
        made = [torch.zeros_like(x) for x in sources]
        torch.cuda._sleep(100_000_000)
        for target, source in zip(made, sources, strict=True):
            target.copy_(source)
        Mt, at, bt = made[0].T, made[1], made[2]
        got = getattr(torch_functions, solver)(Mt, at, bt, 0.05, max_iter=30)
        plan = got["plan"].cpu().numpy()
        # quelm.solve reads tensors through PyTorch's own copies, on the same stream.
        solved = quelm.solve(Mt.double(), at, bt, 0.05, method="sinkhorn" if solver == "sinkhorn_bcd" else "splr")
        solved_plan = solved.plan.cpu().numpy()
    np.testing.assert_allclose(plan, want["plan"].astype(np.float32), rtol=1e-4, atol=1e-7)
    np.testing.assert_allclose(solved_plan.sum(axis=1), a, atol=1e-8)
    np.testing.assert_allclose(solved_plan.sum(axis=0), b, atol=1e-8)


# BCD only: the SPLR solve waits on the host for the whole device before it
# first reads M, which runs the queued write whichever stream it takes, so
# the host build cannot tell its order apart.
def test_host_solve_sees_a_write_queued_on_the_current_stream(host_layer, problem):
    M, a, b = problem
    want = numpy_functions.sinkhorn_bcd(M, a, b, 0.05, max_iter=30)
    costs = torch.tensor(M)
    # Valid costs of another problem: the front-end's checks read them on the
    # host before the queued write has run.
    Mt = torch.tensor(np.full_like(M, 0.5))
    at, bt = torch.tensor(a), torch.tensor(b)
    was_deferred = host_layer.deferred()
    host_layer.set_deferred(1)
    try:
        host_layer.queue_device_copy(Mt.data_ptr(), costs.data_ptr(), M.nbytes)
        got = torch_functions.sinkhorn_bcd(Mt, at, bt, 0.05, max_iter=30)
    finally:
        host_layer.set_deferred(was_deferred)
    assert torch.equal(Mt, costs)
    assert got["niter"] == want["niter"]
    np.testing.assert_allclose(got["plan"].numpy(), want["plan"], rtol=1e-12, atol=1e-300)
