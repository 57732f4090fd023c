"""The entropic value as a differentiable function of M, a and b.

At the optimum the value V(M, a, b) = max over (alpha, beta) of
<alpha, a> + <beta, b> - reg * sum exp((alpha_i + beta_j - M_ij) / reg)
has, by the envelope theorem, the gradients dV/dM = P, dV/da = alpha and
dV/db = beta, with no derivative of the solver itself. The duals are only
defined up to (alpha + c, beta - c), and V only for balanced masses, so
the gradient with respect to (a, b) is defined along perturbations that
keep sum(a) = sum(b); among its representatives we return the one of
least norm, c = (sum(beta) - sum(alpha)) / (n + m) over the finite
entries (rows and columns of zero weight have -inf duals).

When the costs are those of point clouds, c_ij = c(x_i, y_j), the chain
rule carries dV/dM = P on to the points: dV/dx_i = sum_j P_ij dc/dx_i, for
the squared Euclidean cost 2 scale (r_i x_i - (P y)_i) with r = P 1, which
a pass over the points forms row by row, never holding P."""

from __future__ import annotations

import numpy as np


def least_norm_gauge(alpha: np.ndarray, beta: np.ndarray):
    """(alpha + c, beta - c) with the least norm over the finite entries;
    for a batch ((B, n) and (B, m)), each problem's own."""
    if alpha.ndim == 2:
        pairs = [least_norm_gauge(x, y) for x, y in zip(alpha, beta)]
        return np.stack([x for x, _ in pairs]), np.stack([y for _, y in pairs])
    finite_alpha = alpha[np.isfinite(alpha)]
    finite_beta = beta[np.isfinite(beta)]
    c = (finite_beta.sum() - finite_alpha.sum()) / (finite_alpha.size + finite_beta.size)
    return alpha + c, beta - c


def _function():
    import torch

    class EnvelopeValue(torch.autograd.Function):
        @staticmethod
        def forward(ctx, value, grad_M, grad_a, grad_b, alpha, beta, reg, M, a, b):
            # An empty grad_M stands for a plan that was not kept: the backward
            # pass forms it from the duals, on M's device.
            ctx.save_for_backward(grad_M, grad_a, grad_b, alpha, beta, M)
            ctx.reg = reg
            ctx.input_dims = (M.dim(), a.dim(), b.dim())
            return value.clone()

        @staticmethod
        def backward(ctx, grad_output):
            grad_M, grad_a, grad_b, alpha, beta, M = ctx.saved_tensors
            needs = ctx.needs_input_grad
            if needs[7] and grad_M.numel() == 0:
                exponent = (alpha[..., :, None] + beta[..., None, :] - M.detach().to(alpha.dtype)) / ctx.reg
                grad_M = torch.exp(exponent).to(M.dtype)
            return (
                None,
                None,
                None,
                None,
                None,
                None,
                None,
                _times(grad_output, grad_M, ctx.input_dims[0]) if needs[7] else None,
                _times(grad_output, grad_a, ctx.input_dims[1]) if needs[8] else None,
                _times(grad_output, grad_b, ctx.input_dims[2]) if needs[9] else None,
            )

    return EnvelopeValue


def _times(grad_output, grad, input_dim):
    """grad_output times each problem's gradient; a batch's value (B,) meets
    gradients (B, ...), summed over the batch for an input that all its
    problems share (one weight vector)."""
    product = grad_output.reshape(grad_output.shape + (1,) * (grad.dim() - grad_output.dim())) * grad
    return product.sum(0) if product.dim() > input_dim else product


def _point_cloud_function():
    import torch

    class PointCloudEnvelopeValue(torch.autograd.Function):
        @staticmethod
        def forward(ctx, value, grad_a, grad_b, point_gradients, x, y, a, b):
            # The points' gradients are formed by passes over the points, and
            # only when the backward pass asks for them.
            ctx.save_for_backward(grad_a, grad_b)
            ctx.point_gradients = point_gradients
            ctx.inputs = (x, y)
            ctx.input_dims = (a.dim(), b.dim())
            return value.clone()

        @staticmethod
        def backward(ctx, grad_output):
            grad_a, grad_b = ctx.saved_tensors
            needs = ctx.needs_input_grad
            grad_x = grad_y = None
            if needs[4] or needs[5]:
                grads = ctx.point_gradients()
                grad_x, grad_y = (
                    grad_output * _on_device(g, x) if need else None
                    for g, x, need in zip(grads, ctx.inputs, needs[4:6])
                )
            return (
                None,
                None,
                None,
                None,
                grad_x,
                grad_y,
                _times(grad_output, grad_a, ctx.input_dims[0]) if needs[6] else None,
                _times(grad_output, grad_b, ctx.input_dims[1]) if needs[7] else None,
            )

    return PointCloudEnvelopeValue


def _on_device(values, like):
    """`values` (a NumPy array, or a tensor already on the device that solved
    it) as a tensor of `like`'s dtype and device."""
    import torch

    values = values if isinstance(values, torch.Tensor) else torch.from_numpy(np.ascontiguousarray(values))
    return values.to(dtype=like.dtype, device=like.device)


_ENVELOPE_VALUE = None


def scalar_tensor(value, plan, alpha, beta, reg, M, a, b, dtype, device):
    """`value` (the entropic value, or the transport cost as POT's sinkhorn2
    differentiates it) as a 0-d tensor of `dtype` on `device` (for a batch,
    one entry per problem, each with its own problem's gradients), carrying the
    envelope gradients (P, alpha, beta) to whichever of the tensors M, a, b
    require them (a or b may be None: default weights). `plan` None: a
    cost-only solve, whose dV/dM is formed from the duals only if the
    backward pass asks for it."""
    import torch

    global _ENVELOPE_VALUE
    result = torch.tensor(value, dtype=dtype, device=device)
    inputs = [x if isinstance(x, torch.Tensor) else None for x in (M, a, b)]
    if not torch.is_grad_enabled() or not any(x is not None and x.requires_grad for x in inputs):
        return result
    if _ENVELOPE_VALUE is None:
        _ENVELOPE_VALUE = _function()
    grad_alpha, grad_beta = least_norm_gauge(alpha, beta)
    placeholder = torch.empty(0, dtype=dtype, device=device)

    grads = [
        _on_device(g, x) if x is not None and g is not None else placeholder
        for g, x in zip((plan, grad_alpha, grad_beta), inputs)
    ]
    # The duals the backward pass forms the plan from, in float64.
    duals = [torch.from_numpy(np.ascontiguousarray(d)).to(device=device) for d in (alpha, beta)]
    inputs = [x if x is not None else placeholder for x in inputs]
    return _ENVELOPE_VALUE.apply(result, *grads, *duals, reg, *inputs)


_POINT_CLOUD_ENVELOPE_VALUE = None


def point_cloud_scalar_tensor(value, clouds, alpha, beta, reg, a, b):
    """scalar_tensor for costs computed from point clouds (a
    HostPointClouds): the envelope gradients reach x and y through the
    cost, dV/dx_i = sum_j P_ij dc(x_i, y_j)/dx_i (and likewise for y), which
    clouds.value_gradients forms without the plan; a and b get alpha and
    beta as for M."""
    import torch

    global _POINT_CLOUD_ENVELOPE_VALUE
    result = torch.tensor(value, dtype=clouds.dtype, device=clouds.device)
    inputs = [v if isinstance(v, torch.Tensor) else None for v in (*clouds.inputs, a, b)]
    if not torch.is_grad_enabled() or not any(v is not None and v.requires_grad for v in inputs):
        return result
    if _POINT_CLOUD_ENVELOPE_VALUE is None:
        _POINT_CLOUD_ENVELOPE_VALUE = _point_cloud_function()
    placeholder = torch.empty(0, dtype=clouds.dtype, device=clouds.device)
    grad_a, grad_b = (
        _on_device(g, v) if v is not None else placeholder for g, v in zip(least_norm_gauge(alpha, beta), inputs[2:])
    )
    inputs = [v if v is not None else placeholder for v in inputs]
    return _POINT_CLOUD_ENVELOPE_VALUE.apply(
        result, grad_a, grad_b, lambda: clouds.value_gradients(alpha, beta, reg), *inputs
    )
