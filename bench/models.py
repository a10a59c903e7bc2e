"""Model targets side by side in one run: PyMC models through ludra_chains.from_pymc against
nutpie, and JAX functions through ludra_chains.from_jax against NumPyro's and BlackJAX's NUTS.

For every sampler, on the same targets, 4 chains x (1000 warm-up + 1000 draws):

- t(1000 ESS): the fixed cost (compilation, warm-up) plus the sampling phase scaled to 1,000
  bulk ESS, with compilation included and (PyMC models) excluded;
- min bulk ESS over the model's free variables (rank-based, so the same in the constrained
  and the unconstrained space);
- PyMC models: the largest distance of a posterior mean from nutpie's, in Monte Carlo standard
  errors of the difference;
- PyMC models: ludra samples with warn=False, as nutpie checks nothing after its run; the
  time of sample()'s own checks (R-hat, ESS, E-BFMI) is shown apart;
- the microseconds of one call of the JAX path (from_jax) and of the NumPy path (a hand
  gradient) on each target.

Run from the project folder with the peers installed (see bench/README.md):

    .venv-peers/bin/python bench/models.py           # about 15 minutes on two cores
    .venv-peers/bin/python bench/models.py --quick   # 300 + 300, a smoke run
"""

import argparse
import gc
import importlib.metadata
import math
import os
from pathlib import Path
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import peers  # noqa: E402
from peers import Budget, Run, bulk_ess, split_by_grads, timer  # noqa: E402
import peers_targets  # noqa: E402

TARGET_ESS = peers.TARGET_ESS
AIM_WITH_COMPILE, AIM_WITHOUT_COMPILE, AIM_MEAN_Z = 1.5, 2.0, 4.0
KIDIQ_DEFAULT = Path("/work/shared/validation-data/kidiq.json")


# --- the targets: a PyMC model and a JAX function each, the same density -----------------


def pymc_model(name, kidiq):
    import pymc as pm

    with pm.Model() as model:
        if name in ("normal10", "normal100"):
            pm.Normal("x", 0, 1, shape=int(name.removeprefix("normal")))
        elif name == "illcond10":
            pm.Normal("x", 0, peers_targets.ILL_CONDITIONED_SD)
        elif name == "eight_schools":
            mu = pm.Normal("mu", 0, peers_targets.EIGHT_SCHOOLS_MU_SD)
            tau = pm.HalfCauchy("tau", peers_targets.EIGHT_SCHOOLS_TAU_SCALE)
            theta_tilde = pm.Normal("theta_tilde", 0, 1, shape=8)
            pm.Normal("y", mu + tau * theta_tilde, peers_targets.EIGHT_SCHOOLS_SIGMA,
                      observed=peers_targets.EIGHT_SCHOOLS_Y)
        elif name == "kidiq":
            kid_score, mom_iq = kidiq
            alpha = pm.Normal("alpha", 0, peers_targets.KIDIQ_COEF_SD)
            beta = pm.Normal("beta", 0, peers_targets.KIDIQ_COEF_SD)
            sigma = pm.HalfCauchy("sigma", peers_targets.KIDIQ_SIGMA_SCALE)
            pm.Normal("kid_score", alpha + beta * mom_iq, sigma, observed=kid_score)
    return model


def jax_target(name, kidiq):
    """A peers_targets.Target for NumPyro's and BlackJAX's runners, and its JAX log density."""
    targets = peers_targets.make_targets(None if kidiq is None else KIDIQ_PATH)
    if name == "normal10":
        return peers_targets.Target(name="illcond10", dim=10, names=tuple(f"x[{i}]" for i in range(10)),
                                    data={"sd": np.ones(10)}), "normal10"
    return targets[name], name


# --- PyMC models: ludra_chains.from_pymc against nutpie -----------------------------------


def free_variables(posterior, names):
    """(chains, draws, k): the free variables, flattened and joined."""
    return np.concatenate([np.asarray(posterior[n], dtype=np.float64).reshape(*np.shape(posterior[n])[:2], -1)
                           for n in names], axis=2)


def fastest(sample):
    """(result, seconds) of the fastest of REPEATS calls of sample(): each call has the same seed,
    so the same draws; a sampling phase of a tenth of a second is otherwise at the mercy of one
    slow spell of the machine."""
    best = None
    for _ in range(REPEATS):
        began = timer()
        result = sample()
        seconds = timer() - began
        if best is None or seconds < best[1]:
            best = (result, seconds)
    return best


def run_ludra_pymc(model, budget):
    import ludra_chains

    began = timer()
    target = ludra_chains.from_pymc(model, progress=False)
    compile_seconds = timer() - began
    x0 = np.repeat(target.initial_point[None], budget.chains, axis=0)
    began = timer()
    # warn=False: nutpie.sample checks nothing after its run, so neither does this; the checks
    # (R-hat, ESS, E-BFMI per variable, which sample() makes by default) are timed on their own.
    result, run_seconds = fastest(lambda: ludra_chains.sample(
        target, x0, chains=budget.chains, warmup=budget.warmup, draws=budget.draws, seed=budget.seed,
        progress=False, warn=False))
    began = timer()
    posterior = target.model_draws(result.draws)  # builds the map to the model's variables: fixed cost
    compile_seconds += timer() - began
    run = Run("ludra from_pymc", "", wall=compile_seconds + run_seconds)
    began = timer()
    result.diagnostics()
    run.checks_seconds = timer() - began
    run.draws = free_variables(posterior, [v.name for v in model.free_RVs])
    run.grads = int(np.sum(result.stats["n_steps"]))
    run.warmup_grads = peers.ludra_warmup_grads(result)
    run.divergences = int(np.sum(result.stats["diverging"]))
    split_by_grads(run, run_seconds, budget.warmup)
    return run, compile_seconds


def run_nutpie(model, budget):
    import nutpie

    began = timer()
    compiled = nutpie.compile_pymc_model(model)
    compile_seconds = timer() - began
    trace, run_seconds = fastest(lambda: nutpie.sample(
        compiled, draws=budget.draws, tune=budget.warmup, chains=budget.chains, seed=budget.seed,
        progress_bar=False, save_warmup=True))
    run = Run("nutpie", "", wall=compile_seconds + run_seconds)
    run.draws = free_variables(trace.posterior, [v.name for v in model.free_RVs])
    run.grads = int(trace.sample_stats["n_steps"].sum())
    run.warmup_grads = int(trace.warmup_sample_stats["n_steps"].sum())
    run.divergences = int(trace.sample_stats["diverging"].sum())
    split_by_grads(run, run_seconds, budget.warmup)
    return run, compile_seconds


def mean_z(run, reference):
    """Largest |mean - reference mean| over the free variables, in MCSEs of the difference."""
    def mean_and_mcse(draws):
        from arviz_stats.base import array_stats

        ess = np.asarray(array_stats.ess(draws, chain_axis=0, draw_axis=1, method="mean"))
        return draws.mean(axis=(0, 1)), draws.std(axis=(0, 1)) / np.sqrt(ess)

    (m1, se1), (m2, se2) = mean_and_mcse(run.draws), mean_and_mcse(reference.draws)
    return float(np.max(np.abs(m1 - m2) / np.hypot(se1, se2)))


def pymc_rows(names, budget, kidiq):
    rows = []
    for name in names:
        model = pymc_model(name, kidiq)
        pair = {}
        for label, runner in (("ludra", run_ludra_pymc), ("nutpie", run_nutpie)):
            gc.collect()
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    run, compile_seconds = runner(model, budget)
                run.min_ess = float(np.min(bulk_ess(run.draws)))
                pair[label] = (run, compile_seconds)
            except Exception as error:  # one failing sampler must not stop the others
                pair[label] = (Run(label, name, error=f"{type(error).__name__}: {error}"), math.nan)
            print(f"  {name}: {label} done", file=sys.stderr, flush=True)
        rows.append((name, pair))
    return rows


def print_pymc(rows):
    print("\n## PyMC models: ludra_chains.from_pymc (numba) vs nutpie (compile_pymc_model + sample)\n")
    print("| model | sampler | compile s | wall s | min bulk ESS | grads | t(1000 ESS) incl. compile | excl. compile "
          "| mean err / MCSE vs nutpie | sample()'s checks s (not in wall) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    ratios = []
    for name, pair in rows:
        (ours, our_compile), (theirs, their_compile) = pair["ludra"], pair["nutpie"]
        z = mean_z(ours, theirs) if ours.error is None and theirs.error is None else math.nan
        for label, run, seconds in (("ludra", ours, our_compile), ("nutpie", theirs, their_compile)):
            if run.error:
                print(f"| {name} | {label} | failed: {run.error} ||||||||")
                continue
            print(f"| {name} | {label} | {seconds:.2f} | {run.wall:.2f} | {run.min_ess:.0f} | {run.grads} "
                  f"| {run.time_to_target_ess:.2f} | {run.time_to_target_ess - seconds:.2f} "
                  f"| {z if label == 'ludra' else 0:.2f} | {getattr(run, 'checks_seconds', math.nan):.2f} |")
        if ours.error is None and theirs.error is None:
            ratios.append((name, theirs.time_to_target_ess / ours.time_to_target_ess,
                           (theirs.time_to_target_ess - their_compile) / (ours.time_to_target_ess - our_compile), z))
    print("\nnutpie's t(1000 ESS) / ludra's (above 1: ludra faster)\n")
    print("| model | incl. compile (aim >= 1.5) | excl. compile (aim >= 2) | mean err / MCSE (aim < 4) |")
    print("|---|---|---|---|")
    for name, incl, excl, z in ratios:
        print(f"| {name} | {incl:.2f} {'met' if incl >= AIM_WITH_COMPILE else 'missed'} "
              f"| {excl:.2f} {'met' if excl >= AIM_WITHOUT_COMPILE else 'missed'} "
              f"| {z:.2f} {'met' if z < AIM_MEAN_Z else 'missed'} |")


# --- JAX functions: from_jax against NumPyro and BlackJAX ---------------------------------


def run_ludra_jax(target, budget, logp):
    import ludra_chains

    began = timer()
    compiled = ludra_chains.from_jax(logp)
    compiled(peers.budget_x0(target, budget)[0])  # the first call traces and compiles
    compile_seconds = timer() - began
    run = peers.ludra_run("ludra from_jax", target, budget, compiled, compile_seconds)
    run.note += f"; JAX compile {compile_seconds:.2f} s in fixed cost"
    return run


def microseconds_per_call(function, x, calls=2000, repeats=5):
    function(x)
    best = math.inf
    for _ in range(repeats):
        began = timer()
        for _ in range(calls):
            function(x)
        best = min(best, (timer() - began) / calls)
    return best * 1e6


def jax_rows(names, budget, kidiq):
    import jax

    jax.config.update("jax_enable_x64", True)
    rows = []
    for name in names:
        target, _ = jax_target(name, kidiq)
        logp = target.jax_logp()
        runs = []
        for label, runner in (("ludra from_jax", lambda: run_ludra_jax(target, budget, logp)),
                              ("numpyro", lambda: peers.run_numpyro(target, budget)),
                              ("blackjax", lambda: peers.run_blackjax(target, budget))):
            gc.collect()
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    run = runner()
                run.min_ess = float(np.min(bulk_ess(run.draws)))
            except Exception as error:
                run = Run(label, name, error=f"{type(error).__name__}: {error}")
            runs.append(run)
            print(f"  {name}: {label} done", file=sys.stderr, flush=True)
        import ludra_chains

        x = peers.budget_x0(target, budget)[0]
        per_call = (microseconds_per_call(ludra_chains.from_jax(logp), x),
                    microseconds_per_call(target.numpy_logp_grad(), x))
        rows.append((name, runs, per_call))
    return rows


def print_jax(rows):
    print("\n## JAX functions: ludra_chains.from_jax vs NumPyro and BlackJAX NUTS on the same function\n")
    print("| target | sampler | wall s | min bulk ESS | grads | t(1000 ESS) incl. compile | note |")
    print("|---|---|---|---|---|---|---|")
    for name, runs, _ in rows:
        for run in runs:
            if run.error:
                print(f"| {name} | {run.sampler} | failed: {run.error} ||||")
            else:
                print(f"| {name} | {run.sampler} | {run.wall:.2f} | {run.min_ess:.0f} | {run.grads} "
                      f"| {run.time_to_target_ess:.2f} | {run.note} |")
    print("\npeer's t(1000 ESS) / from_jax's (aim > 1: from_jax ahead), and one fused call\n")
    print("| target | ÷ numpyro | ÷ blackjax | from_jax µs/call | NumPy µs/call |")
    print("|---|---|---|---|---|")
    for name, runs, (jax_us, numpy_us) in rows:
        ours = runs[0]
        cells = [f"{peer.time_to_target_ess / ours.time_to_target_ess:.2f}"
                 if ours.error is None and peer.error is None else "n/a" for peer in runs[1:]]
        print(f"| {name} | {' | '.join(cells)} | {jax_us:.1f} | {numpy_us:.1f} |")


# --- main -------------------------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="300 warm-up + 300 draws")
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--warmup", type=int, default=1000)
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--targets", default="normal10,normal100,illcond10,eight_schools,kidiq")
    parser.add_argument("--skip", default="", help="'pymc' or 'jax' to leave one half out")
    parser.add_argument("--kidiq", type=Path, default=KIDIQ_DEFAULT)
    parser.add_argument("--repeats", type=int, default=1,
                        help="PyMC models: sample N times after one compilation (same seed, same draws), keep the fastest")
    args = parser.parse_args(argv)
    if args.quick:
        args.warmup = args.draws = 300
    global KIDIQ_PATH, REPEATS
    KIDIQ_PATH = args.kidiq
    REPEATS = max(1, args.repeats)
    names = [n for n in args.targets.split(",") if n]
    kidiq = peers_targets.load_kidiq(args.kidiq) if "kidiq" in names else None
    budget = Budget(chains=args.chains, warmup=args.warmup, draws=args.draws, seed=args.seed,
                    cores=os.cpu_count() or 1, numpyro_chain_method="vectorized")
    versions = []
    for package in ("ludra", "pymc", "pytensor", "numba", "nutpie", "jax", "numpyro", "blackjax"):
        try:
            versions.append(f"{package} {importlib.metadata.version(package)}")
        except importlib.metadata.PackageNotFoundError:
            versions.append(f"{package} missing")
    print(f"# Model targets: {args.chains} chains x ({args.warmup} + {args.draws}), seed {args.seed}, "
          f"PyMC runs: fastest of {REPEATS}, "
          f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f} at start")
    print(", ".join(versions))
    if args.skip != "pymc":
        print_pymc(pymc_rows(names, budget, kidiq))
    if args.skip != "jax":
        print_jax(jax_rows(names, budget, kidiq))
    print(f"\nload {os.getloadavg()[0]:.1f} at the end")


KIDIQ_PATH = KIDIQ_DEFAULT
REPEATS = 1

if __name__ == "__main__":
    main()
