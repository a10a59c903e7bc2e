"""Why the draws-and-gradients diagonal shortens some coordinates, and whether a linear tie to the
other coordinates explains it: a study for the default metric (bench/README.md, "Five seeds
against Stan's windows and nutpie").

For each coordinate of a panel model's posterior (ludra's defaults, 4 chains, seed 1; the
gradient taken again with PyMC at every other draw):

- share: the adapted metric over the draws' variance (the diagonal sqrt(var x / var grad)
  gives at most 1 in expectation);
- var(x) var(grad): at least 1; above 1 where the coordinate is tied to others or is not normal;
- residual var(grad): the variance of x_i left after a linear regression on all the other
  coordinates, times var(grad_i). About 1 where the tie is linear and Gaussian (a normal's
  1 / var(grad_i) is exactly that residual variance); far above 1 where the gradient sees more
  than a linear tie.

    .venv/bin/python bench/metric_ties.py horseshoe stochvol
"""

import sys
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import panel_models  # noqa: E402


def ties(name, seed=1, shown=8):
    import ludra_chains

    model = {**panel_models.PANEL, **panel_models.EXTRA}[name]()
    target = ludra_chains.from_pymc(model, progress=False)
    result = ludra_chains.sample(target, chains=4, seed=seed, progress=False, warn=False)
    draws = np.asarray(result.draws)
    x = draws.reshape(-1, draws.shape[-1])[::2]
    logp_dlogp = model.logp_dlogp_function(ravel_inputs=True)
    logp_dlogp.set_extra_values({})
    grad = np.array([logp_dlogp(point)[1] for point in x])
    var_x, var_g = x.var(0), grad.var(0)
    standardised = (x - x.mean(0)) / x.std(0)
    precision = np.linalg.inv(np.cov(standardised.T) + 1e-6 * np.eye(x.shape[1]))
    residual = var_x / np.diag(precision)
    share = np.mean([np.asarray(m) for m in result.metric], axis=0) / var_x
    print(f"{name}: {len(x)} draws, d = {x.shape[1]}; the {shown} coordinates the metric shortens most")
    print("| coordinate | share of var(x) | var(x) var(grad) | residual var(grad) |")
    print("|---:|---:|---:|---:|")
    for i in np.argsort(share)[:shown]:
        print(f"| {i} | {share[i]:.3f} | {var_x[i] * var_g[i]:.1f} | {residual[i] * var_g[i]:.2f} |")
    print(f"median over all coordinates: var(x) var(grad) {np.median(var_x * var_g):.2f}, "
          f"residual var(grad) {np.median(residual * var_g):.2f}\n")


if __name__ == "__main__":
    warnings.filterwarnings("ignore")
    for model_name in sys.argv[1:] or ["horseshoe", "stochvol"]:
        ties(model_name)
