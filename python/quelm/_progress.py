"""What a solve shows while it runs: per-iteration lines on sys.stdout
(verbose=True), or a progress bar of the marginal error (verbose="progress"),
and the caller's own per-iteration callback.

Both go through Python's own streams, so contextlib.redirect_stdout and
notebooks capture them. The solver calls the callback once per iteration,
under the interpreter lock, on the calling thread."""

from __future__ import annotations

import math
import sys
from contextlib import contextmanager


def _write(stream_name, text):
    """Writes to sys.stdout or sys.stderr as they are now; a process without
    them (pythonw, some services) shows nothing rather than losing the solve."""
    stream = getattr(sys, stream_name)
    if stream is not None:
        stream.write(text)


def check_verbose(verbose):
    if verbose in (False, True, 0, 1, "progress"):
        return
    raise ValueError(f"verbose must be False, True or 'progress', got {verbose!r}")


def _shown(method, iteration):
    # Sinkhorn runs thousands of cheap iterations: the first ten, then every tenth.
    return method != "sinkhorn" or iteration <= 10 or iteration % 10 == 0


class _Lines:
    def __init__(self, method, tol):
        self.method = method
        _write("stdout", f"quelm.solve(method={method!r}, tol={tol:g})\n")
        _write("stdout", f"{'iteration':>9}  {'marginal error':>14}  {'objective':>22}\n")
        self.pending = None

    def __call__(self, iteration, marginal_error, objective):
        line = f"{iteration:9d}  {marginal_error:14.6e}  {objective:22.15g}"
        self.pending = None if _shown(self.method, iteration) else line
        if self.pending is None:
            _write("stdout", line + "\n")

    def close(self):
        # The last iteration is always shown.
        if self.pending is not None:
            _write("stdout", self.pending + "\n")
        if sys.stdout is not None:
            sys.stdout.flush()


class _Bar:
    """Fraction done on a log scale: from the first iteration's error down to tol."""

    def __init__(self, method, tol):
        self.tol = tol
        self.first = None
        self.label = f"quelm {method}"
        try:
            from tqdm.auto import tqdm
        except ImportError:
            tqdm = None
        # tqdm writes to sys.stderr too; without it there is no bar at all.
        if tqdm is None or sys.stderr is None:
            self.bar = None
        else:
            self.bar = tqdm(total=100, desc=self.label, unit="%", leave=True)
        self.shown = 0

    def __call__(self, iteration, marginal_error, objective):
        if not math.isfinite(marginal_error) or marginal_error <= 0.0:
            return
        if self.first is None:
            self.first = max(marginal_error, self.tol * 10)
        span = math.log(self.first / self.tol)
        done = min(100, max(0, int(100 * math.log(self.first / marginal_error) / span)))
        if self.bar is not None:
            self.bar.set_postfix(iteration=iteration, error=f"{marginal_error:.2e}", refresh=False)
            self.bar.update(max(0, done - self.shown))
        else:
            _write("stderr", f"\r{self.label}: {done:3d}%  iteration {iteration}  error {marginal_error:.2e}")
        self.shown = max(self.shown, done)

    def close(self):
        if self.bar is not None:
            self.bar.close()
        else:
            _write("stderr", "\n")


@contextmanager
def progress_reporter(verbose, method, tol, callback=None):
    """The per-iteration hook for `verbose` and the caller's `callback`
    (None when there is neither)."""
    reporter = None
    if verbose:
        reporter = _Bar(method, tol) if verbose == "progress" else _Lines(method, tol)
    hooks = [hook for hook in (reporter, callback) if hook is not None]
    try:
        if not hooks:
            yield None
        elif len(hooks) == 1:
            yield hooks[0]
        else:

            def both(iteration, marginal_error, objective):
                for hook in hooks:
                    hook(iteration, marginal_error, objective)

            yield both
    finally:
        if reporter is not None:
            reporter.close()


def summary(result, tol):
    """The closing line of a verbose solve."""
    state = "converged" if result.converged else "did NOT converge"
    _write(
        "stdout",
        f"quelm.solve(method={result.method!r}): {state} in {result.niter} iterations, "
        f"marginal error {result.marginal_error.total:.3e} (tol {tol:g}), {result.seconds:.3f} s\n",
    )
