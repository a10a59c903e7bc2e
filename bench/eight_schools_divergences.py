"""How often non-centred eight schools diverges, over data sets simulated from its prior, for a
few of ludra_chains' settings side by side: the share of runs with any divergence after warm-up
(and its binomial standard error), divergences per run, and ESS per gradient.

Each data set draws mu ~ N(0, 5), tau ~ HalfCauchy(5), theta_j ~ N(mu, tau) and
y_j ~ N(theta_j, sigma_j) with the classic sigma; every setting samples it with the same seed.

    python bench/eight_schools_divergences.py                       # 150 data sets, 2 x (warm-up + 500)
    python bench/eight_schools_divergences.py --sets 50 \
        --config default= --config stan=metric:diag,adaptation:stan_windows
"""

import argparse
from pathlib import Path
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from panel import parse_ludra  # noqa: E402
from peers import bulk_ess  # noqa: E402
from peers_targets import EIGHT_SCHOOLS_MU_SD, EIGHT_SCHOOLS_SIGMA, EIGHT_SCHOOLS_TAU_SCALE  # noqa: E402

DEFAULT_CONFIGS = ("default=", "stan=adaptation:stan_windows", "stan1000=adaptation:stan_windows,warmup:1000",
                   "lowrank=metric:lowrank")


def simulated_y(rng):
    mu = rng.normal(0.0, EIGHT_SCHOOLS_MU_SD)
    tau = abs(EIGHT_SCHOOLS_TAU_SCALE * rng.standard_cauchy())
    theta = rng.normal(mu, tau, size=EIGHT_SCHOOLS_SIGMA.size)
    return rng.normal(theta, EIGHT_SCHOOLS_SIGMA)


def compiled_eight_schools():
    """Non-centred eight schools (peers_targets' density) as one numba cfunc whose user_data is
    the data set's y, so one compilation serves every data set."""
    import numba
    from numba import types

    from peers_targets.numba_targets import eight_schools_kernel

    inv_var = 1.0 / (EIGHT_SCHOOLS_SIGMA * EIGHT_SCHOOLS_SIGMA)
    signature = types.float64(types.int64, types.CPointer(types.float64), types.CPointer(types.float64),
                              types.CPointer(types.float64))

    @numba.cfunc(signature)
    def logp_grad(n, x, grad, y):
        return eight_schools_kernel(numba.carray(x, (n,)), numba.carray(grad, (n,)), numba.carray(y, (n - 2,)),
                                    inv_var)

    return logp_grad


def main(argv=None):
    import ludra_chains

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sets", type=int, default=150)
    parser.add_argument("--chains", type=int, default=2)
    parser.add_argument("--warmup", type=int, default=None,
                        help="warm-up iterations of every setting that gives none (default: sample()'s own)")
    parser.add_argument("--draws", type=int, default=500)
    parser.add_argument("--config", action="append", default=None,
                        help="label=key:value,... sample() keywords (default: " + " ".join(DEFAULT_CONFIGS) + ")")
    args = parser.parse_args(argv)
    configs = dict(parse_ludra(spec) for spec in (args.config or DEFAULT_CONFIGS))
    rng = np.random.default_rng(20261218)
    data_sets = [simulated_y(rng) for _ in range(args.sets)]
    tally = {label: {"runs_div": 0, "div": 0, "ess_per_grad": [], "seconds": 0.0} for label in configs}
    function = compiled_eight_schools()
    for index, y in enumerate(data_sets):
        target = ludra_chains.CompiledTarget(function, user_data=np.ascontiguousarray(y))
        for label, settings in configs.items():
            settings = {**({} if args.warmup is None else {"warmup": args.warmup}), **settings}
            began = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = ludra_chains.sample(target, np.zeros(10), chains=args.chains, draws=args.draws, seed=index,
                                             progress=False, warn=False, **settings)
            row = tally[label]
            row["seconds"] += time.perf_counter() - began
            divergences = int(np.sum(result.stats["diverging"]))
            row["div"] += divergences
            row["runs_div"] += divergences > 0
            grads = np.sum(result.stats["n_steps"]) + np.sum(result.warmup_stats["n_steps"])
            row["ess_per_grad"].append(float(np.min(bulk_ess(np.asarray(result.draws)))) / grads)
    print(f"# Non-centred eight schools, {args.sets} simulated data sets, {args.chains} chains x "
          f"({args.warmup or 'default'} + {args.draws})\n")
    print("| setting | runs with divergences | share (s.e.) | divergences per run | ESS/grad x 1000 (median) | s |")
    print("|---|---:|---:|---:|---:|---:|")
    for label, row in tally.items():
        share = row["runs_div"] / args.sets
        se = np.sqrt(share * (1 - share) / args.sets)
        print(f"| {label}: {configs[label] or 'defaults'} | {row['runs_div']} | {100 * share:.0f}% ({100 * se:.0f}%) "
              f"| {row['div'] / args.sets:.2f} | {1000 * np.median(row['ess_per_grad']):.2f} | {row['seconds']:.0f} |")


if __name__ == "__main__":
    main()
