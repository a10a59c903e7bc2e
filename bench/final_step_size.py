"""Why acceptance after warm-up sits above target_accept: the final phase's step sizes, per chain.

For each model of the panel and each chain, from one run at sample()'s defaults (or the
settings given), with warm-up statistics kept:

- ``final``: the step size the chain samples with (the dual-averaging average x-bar), and the
  same average replayed here from the final phase's iterates and acceptance statistics (the
  replay must agree: it is what lets the other candidates be weighed on the same iterates);
- ``last``: the last iterate; ``late``: the geometric mean of the iterates in the final phase's
  later half;
- ``at_target``: the step size whose acceptance in sampling is target_accept, from a straight line
  of each draw's acceptance statistic on log(step size), over the +-20% jitter of sampling;
- ``model`` (``model_gauss``): the step size whose acceptance is target_accept under the energy
  error's asymptotic law 2 Phi(-k eps^2), k matched to the later half's iterates (to a lognormal
  of their spread);
- acceptance: in the final phase (all of it, its later half) and in sampling.

Ratios are to ``final``; a ratio of ``at_target`` above 1 means the chain could take a longer step.

    python bench/final_step_size.py --models radon_nc,glmm_crossed --seeds 2
"""

import argparse
import math
from pathlib import Path
import sys
import warnings

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import panel_models  # noqa: E402
from panel import parse_ludra  # noqa: E402

# The dual averaging's constants (src/mcmc/dual_averaging.hpp).
GAMMA, T0, KAPPA = 0.05, 10.0, 0.75


def replay(first_step, accepts, target):
    """Iterates and averages of a fresh dual averaging started at first_step, fed accepts."""
    mu, h, bar = math.log(10.0 * first_step), 0.0, 0.0
    iterates = [math.log(first_step)]
    for m, a in enumerate(accepts, start=1):
        h = ((target - min(1.0, a)) - h) * (1.0 / (m + T0)) + h
        x = mu - (math.sqrt(m) * h) / GAMMA
        bar = bar + m ** -KAPPA * (x - bar)
        iterates.append(x)
    return np.array(iterates), bar


def model_step(log_steps, accepts, target, gaussian):
    """The step size whose acceptance is target under a(eps) = 2 Phi(-k eps^2) (the energy error's
    asymptotic law: mean proportional to eps^4, variance twice the mean), k matched so that the
    iterates' mean model acceptance equals their observed mean; within the iterates' range."""
    from scipy.special import ndtr, ndtri

    c = ndtri(1.0 - target / 2.0)
    mean_accept = float(np.mean(np.minimum(accepts, 1.0)))
    m, s = float(np.mean(log_steps)), float(np.std(log_steps))
    if gaussian:
        z = np.linspace(-6, 6, 121)
        w = np.exp(-0.5 * z * z)
        w /= w.sum()
        points = m + s * z
    else:
        points, w = np.asarray(log_steps), np.full(len(log_steps), 1.0 / len(log_steps))
    lo, hi = m - 2 * s, m + 2 * s
    g = lambda L: float(np.sum(w * 2.0 * ndtr(-c * np.exp(2.0 * (points - L)))))
    if g(lo) >= mean_accept:
        return math.exp(lo)
    if g(hi) <= mean_accept:
        return math.exp(hi)
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if g(mid) < mean_accept else (lo, mid)
    return math.exp(0.5 * (lo + hi))


def chain_figures(warm_step, warm_accept, step, accept, final, final_phase, target):
    """One chain's figures; warm_* over the warm-up, step/accept over sampling."""
    begin = len(warm_step) - final_phase
    iterates, bar = replay(warm_step[begin], warm_accept[begin:], target)
    # iterates[k] is the step of final-phase iteration k (k < final_phase): check against the record.
    replay_error = float(np.max(np.abs(iterates[:final_phase] - np.log(warm_step[begin:]))))
    slope, intercept = np.polyfit(np.log(step / final), np.minimum(accept, 1.0), 1)
    at_target = final * math.exp((target - intercept) / slope) if slope < 0 else math.nan
    half = final_phase // 2
    return {
        "replay": abs(math.exp(bar) / final - 1.0) + replay_error,
        "last": math.exp(iterates[-1]) / final,
        "late": math.exp(np.mean(iterates[half:final_phase])) / final,
        "at_target": at_target / final,
        "model": model_step(iterates[half:final_phase], warm_accept[begin + half:], target, False) / final,
        "model_gauss": model_step(iterates[half:final_phase], warm_accept[begin + half:], target, True) / final,
        "slope": slope,
        "accept_final_phase": float(np.mean(warm_accept[begin:])),
        "accept_late": float(np.mean(warm_accept[begin + half:])),
        "accept": float(np.mean(accept)),
        "sd_log_iterate_late": float(np.std(iterates[half:final_phase])),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", default="all")
    parser.add_argument("--seeds", type=int, default=2)
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--ludra", default="default=", help="label=key:value,... sample() keywords")
    parser.add_argument("--final-phase", type=float, default=0.25, help="share of the warm-up")
    args = parser.parse_args(argv)
    import ludra_chains

    _, settings = parse_ludra(args.ludra)
    everything = {**panel_models.PANEL, **panel_models.EXTRA}
    names = list(panel_models.PANEL) + list(panel_models.EXTRA) if args.models == "all" else args.models.split(",")
    target_accept = settings.get("target_accept", 0.8)
    columns = ("last", "late", "at_target", "model", "model_gauss", "slope", "accept_final_phase", "accept_late", "accept",
               "sd_log_iterate_late")
    print("| model | chains | " + " | ".join(columns) + " | replay error |")
    print("|---|---:|" + "---:|" * (len(columns) + 1))
    for name in names:
        target = ludra_chains.from_pymc(everything[name](), progress=False)
        rows = []
        for seed in range(1, args.seeds + 1):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = ludra_chains.sample(target, chains=args.chains, seed=seed, progress=False, warn=False,
                                             **settings)
            warm, stats = result.warmup_stats, result.stats
            final_phase = int(round(args.final_phase * warm["step_size"].shape[1]))
            for k in range(args.chains):
                rows.append(chain_figures(warm["step_size"][k], warm["acceptance_rate"][k], stats["step_size"][k],
                                          stats["acceptance_rate"][k], result.step_size[k], final_phase,
                                          target_accept))
        cells = []
        for c in columns:
            values = np.array([r[c] for r in rows])
            cells.append(f"{np.nanmedian(values):.3f} [{np.nanmin(values):.2f}, {np.nanmax(values):.2f}]")
        print(f"| {name} | {len(rows)} | " + " | ".join(cells)
              + f" | {max(r['replay'] for r in rows):.1e} |", flush=True)


if __name__ == "__main__":
    main()
