"""Shared targets, recording callables and Monte-Carlo helpers for the ludra tests."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

try:
    import ludra
except ImportError:  # the ludra classes are CPython 3.11's; the ludra_chains tests run on any version
    ludra = None

CLASS_NAMES = ["RWMH", "MALA", "HMC", "NUTS"]
GRADIENT_CLASS_NAMES = ["MALA", "HMC", "NUTS"]


def std_normal(x):
    return -0.5 * float(x @ x)


def std_normal_grad(x):
    return -x


def run(sampler, log_density, grad_log_density=std_normal_grad, **kwargs):
    """sample() with the gradient passed only to the classes that take one."""
    if isinstance(sampler, ludra.RWMH):
        return sampler.sample(log_density, **kwargs)
    return sampler.sample(log_density, grad_log_density, **kwargs)


def engine_text(sampler):
    return sampler.__getstate__()[0]


class Recorder:
    """A log-density/gradient pair that logs every call.

    `calls` holds (kind, array as received, copy taken on arrival). With `fail_at` set, the
    call with that index (0-based, over both callables) raises `error` instead of answering.
    """

    def __init__(self, log_density=std_normal, grad=std_normal_grad, fail_at=None, error=None):
        self.calls = []
        self._log_density = log_density
        self._grad = grad
        self.fail_at = fail_at
        self.error = error if error is not None else RuntimeError("raised by the target")

    def _record(self, kind, x):
        self.calls.append((kind, x, np.array(x, copy=True)))
        if self.fail_at is not None and len(self.calls) - 1 == self.fail_at:
            raise self.error

    def value(self, x):
        self._record("value", x)
        return self._log_density(x)

    def grad(self, x):
        self._record("grad", x)
        return self._grad(x)

    def kinds(self):
        return [kind for kind, _, _ in self.calls]


@pytest.fixture(params=CLASS_NAMES)
def sampler_cls(request):
    return getattr(ludra, request.param)


@pytest.fixture(params=GRADIENT_CLASS_NAMES)
def gradient_cls(request):
    return getattr(ludra, request.param)


# --- Monte-Carlo error -------------------------------------------------------------------


def effective_sample_size(series):
    """Geyer's initial monotone sequence estimate, capped at the chain length."""
    x = np.asarray(series, dtype=np.float64)
    n = x.size
    centred = x - x.mean()
    freq = np.fft.rfft(centred, 2 * n)
    acov = np.fft.irfft(freq * np.conj(freq))[:n] / n
    if acov[0] == 0.0:
        return 1.0
    rho = acov / acov[0]
    n_pairs = n // 2
    pair_sums = rho[0 : 2 * n_pairs : 2] + rho[1 : 2 * n_pairs : 2]
    negative = np.nonzero(pair_sums <= 0.0)[0]
    if negative.size:
        pair_sums = pair_sums[: negative[0]]
    pair_sums = np.minimum.accumulate(pair_sums)
    tau = max(-1.0 + 2.0 * pair_sums.sum(), 1.0)
    return n / tau


def assert_expectation(values, expected, label, z_max=4.5, min_ess=150):
    """The chain average of `values` lies within z_max Monte-Carlo standard errors of `expected`.

    A chain that barely moves has a tiny ESS and would get a huge tolerance, so a floor on the
    ESS comes first.
    """
    values = np.asarray(values, dtype=np.float64)
    ess = effective_sample_size(values)
    assert ess >= min_ess, f"{label}: effective sample size {ess:.0f} below {min_ess}"
    std_error = values.std(ddof=1) / np.sqrt(ess)
    error = values.mean() - expected
    assert abs(error) <= z_max * std_error, (
        f"{label}: mean {values.mean():.4f}, expected {expected:.4f}, "
        f"{error / std_error:+.2f} standard errors (ESS {ess:.0f})"
    )


def interrupted_run(args, env=None):
    """Runs the script `args` in a session of its own, with SIGINT at its default whatever this
    run inherited; the script's target sends Ctrl-C to its own process group at a known call. The
    script must exit 0 and print as its last line the JSON {"interrupted": ..., "warned": [warning
    texts]} of an interrupted run."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        stdout, stderr = process.communicate(timeout=300)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 0, stderr
    report = json.loads(stdout.strip().splitlines()[-1])
    assert report["interrupted"] and any("interrupted" in w for w in report["warned"])


# --- Child processes for inputs that once crashed the interpreter -------------------------


# Child code: outcome(action) is ["ok", ""] or [exception type, message].
CHILD_OUTCOME = """
def outcome(action):
    try:
        action()
        return ["ok", ""]
    except Exception as error:
        return [type(error).__name__, str(error)]
"""

# Child code: records in `steps` what pickling (every protocol), copying and repr do to `u`.
TOUCH_PICKLING_AND_COPYING = """
for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    steps[f"pickle protocol {protocol}"] = outcome(lambda: pickle.dumps(u, protocol=protocol))
steps["copy"] = outcome(lambda: copy.copy(u))
steps["deepcopy"] = outcome(lambda: copy.deepcopy(u))
steps["repr"] = ["ok", ""] if repr(u).startswith(f"<{type(u).__module__}.") else ["bad repr", repr(u)]
"""


def child_record(prelude, body):
    """Runs `prelude` then `body` in a fresh interpreter, so a crash fails the test instead of
    killing pytest; returns the JSON record the code stores in `result`."""
    code = prelude + textwrap.dedent(body) + "\nprint(json.dumps(result))\n"
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"child died with {child.returncode}:\n{child.stderr[-2000:]}"
    return json.loads(child.stdout)
