"""Many NUTS chains from one Python target: in this process, on a process pool or on a Dask
cluster, with a progress bar, ArviZ output and exact resume.

    import numpy as np
    import ludra_chains

    def logp_and_grad(x):
        return -0.5 * x @ x, -x

    result = ludra_chains.sample(logp_and_grad, x0=np.zeros(10), chains=4, seed=1)
    result.draws        # (chains, draws, d)
    result.summary()    # ArviZ summary: mean, sd, ESS, R-hat
    result.save("run.npz"); ludra_chains.load("run.npz", logp_and_grad).resume(draws=500)

After each run, problems (divergences, R-hat, ESS, E-BFMI, ...) come as SamplingWarnings;
result.diagnostics() gives them as data.

A compiled target, ``double logp_grad(int64_t n, const double* x, double* grad, void*
user_data)`` as a numba cfunc, ctypes function, scipy.LowLevelCallable or CompiledTarget, runs
its chains on native threads with the GIL released: see CompiledTarget.

No gradient to write: from_pymc(model) compiles a PyMC model into such a target, and
from_jax(logp) differentiates a JAX log density.
"""

from ludra_chains._compiled import CompiledTarget
from ludra_chains._diagnostics import Diagnostics, SamplingWarning
from ludra_chains._jax import X64Enabled, from_jax
from ludra_chains._remote import RemoteError
from ludra_chains._result import SampleResult, load
from ludra_chains._sample import sample


def __getattr__(name: str) -> object:
    # ludra_chains.pymc (pm.sample's shape) imports PyMC, so it loads on first use.
    if name == "pymc":
        import importlib

        return importlib.import_module("ludra_chains.pymc")
    # from_pymc's module loads hashlib, logging and the cache's checks: on first use.
    if name == "from_pymc":
        from ludra_chains._pymc import from_pymc

        return from_pymc
    if name == "__version__":
        from ludra_chains._version import installed_version

        return installed_version()
    raise AttributeError(f"module 'ludra_chains' has no attribute {name!r}")


__all__ = [
    "CompiledTarget", "Diagnostics", "RemoteError", "SampleResult", "SamplingWarning", "X64Enabled",
    "from_jax", "from_pymc", "load", "sample",
]
