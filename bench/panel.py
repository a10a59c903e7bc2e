"""The panel of real models (bench/panel_models.py): ludra_chains against nutpie and PyMC's own
sampler, side by side in one run, each sampler at its own defaults.

Every model is compiled once per sampler family (ludra's from_pymc, nutpie's compile_pymc_model);
then, seed by seed, each sampler runs 4 chains (its default warm-up and 1,000 draws) one after
another, so a slow spell of a shared machine falls on all of them alike. For each run:

- ESS/grad: the smallest bulk ESS over the model's free variables (rank-based, so the same in
  the constrained and unconstrained space), over every gradient the run made, warm-up included;
- ESS/s: that ESS over the sampling call's wall time, compilation excluded;
- t(1000): compilation + warm-up + the sampling phase scaled to 1,000 bulk ESS (the call's
  time split into warm-up and sampling by gradient share);
- divergences after warm-up, and in how many runs any occurred;
- per phase: warm-up gradients, step size and mean acceptance after warm-up, leap-frog steps
  per draw.

Samplers: ``ludra`` (sample()'s defaults), ``ludra_<label>`` for the settings given with
``--ludra label=key:value,...`` (e.g. ``diag=metric:diag``), ``nutpie`` (its defaults),
``nutpie_lowrank`` (its low-rank modified mass matrix), ``pymc`` (pm.sample's NUTS, on
``--pymc-models`` only: it is slow).

    python bench/panel.py                                   # all models, 3 seeds: ~25 min on 2 cores
    python bench/panel.py --models radon_nc,eight_schools --seeds 5 \
        --ludra diag=metric:diag --ludra stan=metric:diag,adaptation:stan_windows
"""

import argparse
import gc
import importlib.metadata
import json
import math
import os
from pathlib import Path
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import panel_models  # noqa: E402
from peers import bulk_ess, fmt, ratio  # noqa: E402

TARGET_ESS = 1000.0
timer = time.perf_counter
DEFAULT_LUDRA = ("w1000=warmup:1000", "stan=adaptation:stan_windows", "lowrank=metric:lowrank")


def parse_ludra(spec):
    """'label=key:value,key:value' -> (label, {key: value}); integer values become ints."""
    label, _, body = spec.partition("=")
    settings = {}
    for item in filter(None, body.split(",")):
        key, _, value = item.partition(":")
        settings[key] = int(value) if value.lstrip("-").isdigit() else (float(value) if "." in value else value)
    return label, settings


# --- one run of each sampler ---------------------------------------------------------------


def ludra_compile(model):
    import ludra_chains

    began = timer()
    target = ludra_chains.from_pymc(model, progress=False)
    return target, timer() - began


def ludra_run(target, seed, settings, chains):
    import ludra_chains

    began = timer()
    result = ludra_chains.sample(target, chains=chains, seed=seed, progress=False, warn=False, **settings)
    seconds = timer() - began
    stats, warm = result.stats, result.warmup_stats
    draws = np.asarray(result.draws, dtype=np.float64)
    run = {
        "seconds": seconds,
        "grads": int(np.sum(stats["n_steps"])),
        "warmup_grads": int(np.sum(warm["n_steps"])) if warm is not None and "n_steps" in warm else None,
        "divergences": int(np.sum(stats["diverging"])),
        "warmup_divergences": int(np.sum(warm["diverging"])) if warm is not None else None,
        "divergent_chains": int(np.sum(np.any(stats["diverging"], axis=1))),
        "step_size": float(np.mean(stats["step_size"])),
        "accept": float(np.mean(stats["acceptance_rate"])),
        "steps_per_draw": float(np.mean(stats["n_steps"])),
        "min_ess": float(np.min(bulk_ess(draws))),
    }
    # The adapted metric against the posterior's variances (unconstrained), per chain.
    fits = []
    for k, metric in enumerate(result.metric):
        if metric is None:
            continue
        metric = np.asarray(metric)
        variances = np.diag(metric) if metric.ndim == 2 else metric
        fits.append(variances / np.var(draws[k], axis=0))
    if fits:
        fit = np.log10(np.concatenate(fits))
        run["metric_fit"] = [float(np.percentile(fit, q)) for q in (5, 50, 95)]
    return run


def nutpie_compile(model):
    import nutpie

    began = timer()
    compiled = nutpie.compile_pymc_model(model)
    return compiled, timer() - began


def free_variables(posterior, names):
    return np.concatenate([np.asarray(posterior[n], dtype=np.float64).reshape(*np.shape(posterior[n])[:2], -1)
                           for n in names], axis=2)


def trace_run(trace, model, seconds, accept_name):
    """The figures of an InferenceData with warm-up statistics (nutpie's, PyMC's)."""
    stats, warm = trace.sample_stats, trace.warmup_sample_stats
    diverging = np.asarray(stats["diverging"])
    return {
        "seconds": seconds,
        "grads": int(stats["n_steps"].sum()),
        "warmup_grads": int(warm["n_steps"].sum()),
        "divergences": int(diverging.sum()),
        "warmup_divergences": int(warm["diverging"].sum()),
        "divergent_chains": int(np.sum(np.any(diverging, axis=1))),
        "step_size": float(stats["step_size"].mean()),
        "accept": float(stats[accept_name].mean()) if accept_name in stats else math.nan,
        "steps_per_draw": float(stats["n_steps"].mean()),
        "min_ess": float(np.min(bulk_ess(free_variables(trace.posterior, [v.name for v in model.free_RVs])))),
    }


def nutpie_run(compiled, model, seed, chains, low_rank):
    import nutpie

    extra = {"low_rank_modified_mass_matrix": True} if low_rank else {}
    began = timer()
    trace = nutpie.sample(compiled, chains=chains, seed=seed, progress_bar=False, save_warmup=True, **extra)
    return trace_run(trace, model, timer() - began, "mean_tree_accept")


def pymc_run(model, seed, chains):
    import pymc as pm

    began = timer()
    with model:
        trace = pm.sample(chains=chains, cores=1, random_seed=seed, progressbar=False, discard_tuned_samples=False,
                          compute_convergence_checks=False)
    # PyTensor's compilation is inside these seconds: pm.sample does it.
    return trace_run(trace, model, timer() - began, "acceptance_rate")


def add_figures(run, compile_seconds):
    total = run["grads"] + (run["warmup_grads"] or 0)
    draws_seconds = run["seconds"] * run["grads"] / total
    run["compile_seconds"] = compile_seconds
    run["ess_per_grad"] = run["min_ess"] / total
    run["ess_per_sampling_grad"] = run["min_ess"] / run["grads"]
    run["ess_per_second"] = run["min_ess"] / run["seconds"]
    run["t_1000"] = compile_seconds + (run["seconds"] - draws_seconds) + draws_seconds * TARGET_ESS / run["min_ess"]
    return run


# --- the panel -----------------------------------------------------------------------------


def run_model(name, build, samplers, ludra_settings, seeds, chains, log, pymc_seeds=()):
    model = build()
    compiled = {}
    runs = []
    for sampler in samplers:
        family = sampler.split("_")[0]
        if family in compiled or family == "pymc":
            continue
        try:
            compiled[family] = ludra_compile(model) if family == "ludra" else nutpie_compile(model)
        except Exception as error:  # a sampler that cannot take the model is reported, not fatal
            compiled[family] = error
        print(f"  {name}: {family} compiled", file=sys.stderr, flush=True)
    for seed in seeds:
        for sampler in samplers:
            family = sampler.split("_")[0]
            if family == "pymc" and seed not in pymc_seeds:
                continue
            gc.collect()
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    if isinstance(compiled.get(family), Exception):
                        raise compiled[family]
                    if family == "ludra":
                        target, seconds = compiled["ludra"]
                        run = add_figures(ludra_run(target, seed, ludra_settings[sampler], chains), seconds)
                    elif family == "nutpie":
                        nut, seconds = compiled["nutpie"]
                        run = add_figures(nutpie_run(nut, model, seed, chains, sampler == "nutpie_lowrank"), seconds)
                    else:
                        run = add_figures(pymc_run(model, seed, chains), 0.0)
            except Exception as error:
                message = str(error).strip().splitlines()[0] if str(error).strip() else ""
                run = {"error": f"{type(error).__name__}: {message}"}
            run.update(model=name, sampler=sampler, seed=seed)
            runs.append(run)
            if log:
                log.write(json.dumps(run) + "\n")
                log.flush()
            status = run.get("error") or (f"ESS {run['min_ess']:.0f}, grads {run['grads']}+{run['warmup_grads']}, "
                                          f"div {run['divergences']}, {run['seconds']:.1f} s")
            print(f"  {name} / {sampler} / seed {seed}: {status}", file=sys.stderr, flush=True)
    return runs


FIGURES = ("ess_per_grad", "ess_per_sampling_grad", "ess_per_second", "t_1000", "min_ess", "grads", "warmup_grads",
           "steps_per_draw", "step_size", "accept", "compile_seconds")


def summarise(runs):
    """(model, sampler) -> the mean of each figure over seeds, divergences summed, runs with any."""
    groups = {}
    for run in runs:
        groups.setdefault((run["model"], run["sampler"]), []).append(run)
    summary = {}
    for key, group in groups.items():
        good = [run for run in group if "error" not in run]
        if not good:
            summary[key] = {"error": group[0]["error"]}
            continue
        row = {name: float(np.mean([run[name] for run in good if run.get(name) is not None] or [math.nan]))
               for name in FIGURES}
        row["divergences"] = sum(run["divergences"] for run in good)
        row["runs_with_divergences"] = sum(run["divergences"] > 0 for run in good)
        row["runs"] = len(good)
        row["failed"] = len(group) - len(good)
        summary[key] = row
    return summary


def results_table(summary):
    lines = ["| model | sampler | ESS/grad (all) | ESS/grad (sampling) | ESS/s excl. compile | t(1000) incl. compile s "
             "| compile s | min ESS | warm-up grads | steps/draw | step size | accept | div (runs) |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for (model, sampler), row in summary.items():
        if "error" in row:
            lines.append(f"| {model} | {sampler} | failed: {row['error']} |||||||||||")
            continue
        lines.append(
            f"| {model} | {sampler} | {fmt(1000 * row['ess_per_grad'], '.2f')} "
            f"| {fmt(1000 * row['ess_per_sampling_grad'], '.2f')} | {fmt(row['ess_per_second'], '.0f')} "
            f"| {fmt(row['t_1000'], '.2f')} | {fmt(row['compile_seconds'], '.2f')} | {fmt(row['min_ess'], '.0f')} "
            f"| {fmt(row['warmup_grads'], '.0f')} | {fmt(row['steps_per_draw'], '.1f')} | {fmt(row['step_size'], '.3f')} "
            f"| {fmt(row['accept'], '.2f')} | {row['divergences']} ({row['runs_with_divergences']}/{row['runs']}) |")
    return "\n".join(lines)


def ratios_table(summary, baseline, peers):
    """Baseline against each peer, model by model: above 1 means the baseline is better."""
    models = list(dict.fromkeys(model for model, _ in summary))
    header = " | ".join(f"{peer}: ESS/grad | ESS/s | t(1000)" for peer in peers)
    lines = [f"| model | {header} |", "|---|" + "---:|" * (3 * len(peers))]
    for model in models:
        ours = summary.get((model, baseline))
        if ours is None or "error" in ours:
            continue
        cells = []
        for peer in peers:
            theirs = summary.get((model, peer))
            if theirs is None or "error" in theirs:
                cells += ["—"] * 3
                continue
            cells += [fmt(ratio(ours["ess_per_grad"], theirs["ess_per_grad"]), ".2f"),
                      fmt(ratio(ours["ess_per_second"], theirs["ess_per_second"]), ".2f"),
                      fmt(ratio(theirs["t_1000"], ours["t_1000"]), ".2f")]
        lines.append(f"| {model} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def aims_lines(summary, baseline="ludra", peer="nutpie"):
    models = [model for model, sampler in summary if sampler == baseline]
    pairs = [(m, summary[(m, baseline)], summary.get((m, peer))) for m in models]
    pairs = [(m, ours, theirs) for m, ours, theirs in pairs if theirs and "error" not in theirs and "error" not in ours]
    if not pairs:
        return []
    per_grad = {m: ratio(o["ess_per_grad"], t["ess_per_grad"]) for m, o, t in pairs}
    per_second = {m: ratio(o["ess_per_second"], t["ess_per_second"]) for m, o, t in pairs}
    speedup = {m: ratio(t["t_1000"], o["t_1000"]) for m, o, t in pairs}
    lines = []

    def verdict(ok):
        return "met" if ok else "NOT met"

    median = float(np.median(list(per_grad.values())))
    lines.append(f"- ESS/grad at least 1.0x {peer}'s on the median model: {median:.2f}x, {verdict(median >= 1.0)}")
    worst = min(per_grad, key=per_grad.get)
    lines.append(f"- ESS/grad at least 0.8x {peer}'s on each model: lowest {per_grad[worst]:.2f}x ({worst}), "
                 f"{verdict(per_grad[worst] >= 0.8)}")
    median = float(np.median(list(per_second.values())))
    lines.append(f"- ESS/s (compile excluded) at least 1.0x {peer}'s on the median model: {median:.2f}x, "
                 f"{verdict(median >= 1.0)}")
    behind = [m for m, s in speedup.items() if not s > 1.0]
    lines.append(f"- time to 1,000 ESS (compile included) ahead of {peer} on every model: "
                 f"{verdict(not behind)}" + (f" (behind on {', '.join(behind)})" if behind else ""))
    return lines


def promise_lines(summary, baseline="ludra", reference="ludra_stan"):
    """The default against the diagonal with Stan's windows, model by model: no more divergences,
    ESS per gradient at least 0.95x."""
    lines = []
    for model in dict.fromkeys(m for m, _ in summary):
        ours, theirs = summary.get((model, baseline)), summary.get((model, reference))
        if not ours or not theirs or "error" in ours or "error" in theirs:
            continue
        per_grad = ratio(ours["ess_per_grad"], theirs["ess_per_grad"])
        ok = per_grad >= 0.95 and ours["divergences"] <= theirs["divergences"]
        lines.append(f"- {model}: ESS/grad {per_grad:.2f}x {reference}'s, divergences {ours['divergences']} against "
                     f"{theirs['divergences']} over {ours['runs']} seeds: {'met' if ok else 'NOT met'}")
    return lines


def report(runs, samplers):
    summary = summarise(runs)
    print(results_table(summary))
    print(f"\nLoad average {os.getloadavg()[0]:.2f} at the end. ESS/grad per 1,000 gradients, means over seeds; "
          "div: divergences after warm-up summed over seeds (runs with any / runs). Times are noisy on a shared "
          "machine; gradient counts are not. PyMC's compile time is inside its wall time.\n")
    peers = [s for s in samplers if s != "ludra"]
    print("## ludra (defaults) against each sampler (above 1: ludra better)\n")
    print(ratios_table(summary, "ludra", peers))
    print("\n## Aims (ludra's defaults against nutpie's)\n")
    print("\n".join(aims_lines(summary)))
    if "ludra_stan" in samplers:
        print("\n## The default against the diagonal with Stan's windows\n")
        print("\n".join(promise_lines(summary)))


def versions():
    found = []
    for distribution in ("ludra", "pymc", "pytensor", "numba", "nutpie", "arviz-stats"):
        try:
            found.append(f"{distribution} {importlib.metadata.version(distribution)}")
        except importlib.metadata.PackageNotFoundError:
            found.append(f"{distribution} absent")
    return ", ".join(found)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", default="all", help="comma-separated: " + ", ".join(panel_models.PANEL)
                        + "; also " + ", ".join(panel_models.EXTRA))
    parser.add_argument("--samplers", default="ludra,nutpie,nutpie_lowrank,pymc,ludra_w1000,ludra_stan")
    parser.add_argument("--ludra", action="append", default=None,
                        help="label=key:value,... : a ludra_<label> sampler with these sample() keywords "
                             f"(default: {' '.join(DEFAULT_LUDRA)})")
    parser.add_argument("--pymc-models", default="eight_schools", help="models PyMC's own sampler runs")
    parser.add_argument("--pymc-seeds", type=int, default=1, help="seeds PyMC's own sampler runs (the first ones)")
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--json", default=None, help="append each run as a JSON line to this file")
    parser.add_argument("--tables-from", nargs="+", default=None, metavar="JSONL",
                        help="run nothing: print the tables of runs logged with --json (one or more files)")
    args = parser.parse_args(argv)
    if args.tables_from:
        runs = [json.loads(line) for path in args.tables_from for line in Path(path).read_text().splitlines()
                if line.strip()]
        report(runs, list(dict.fromkeys(run["sampler"] for run in runs)))
        return

    everything = {**panel_models.PANEL, **panel_models.EXTRA}
    names = list(panel_models.PANEL) if args.models == "all" else args.models.split(",")
    unknown = [n for n in names if n not in everything]
    if unknown:
        raise SystemExit(f"unknown models: {', '.join(unknown)}")
    ludra_settings = {"ludra": {}}
    for spec in args.ludra or DEFAULT_LUDRA:
        label, settings = parse_ludra(spec)
        ludra_settings[f"ludra_{label}"] = settings
    samplers = args.samplers.split(",")
    for sampler in samplers:
        if sampler.startswith("ludra") and sampler not in ludra_settings:
            raise SystemExit(f"{sampler}: give its settings with --ludra {sampler.removeprefix('ludra_')}=key:value")
    seeds = list(range(args.seed, args.seed + args.seeds))
    pymc_models = set(args.pymc_models.split(","))

    print(f"# Panel of PyMC models: {args.chains} chains, each sampler at its own defaults, seeds {seeds}\n")
    print(f"{os.cpu_count()} cores; load average {os.getloadavg()[0]:.2f} at start; {versions()}")
    print("ludra settings: " + "; ".join(f"{k}: {v or 'defaults'}" for k, v in ludra_settings.items()) + "\n")
    log = open(args.json, "a") if args.json else None
    runs = []
    for name in names:
        model_samplers = [s for s in samplers if s != "pymc" or name in pymc_models]
        runs += run_model(name, everything[name], model_samplers, ludra_settings, seeds, args.chains, log,
                          pymc_seeds=seeds[:args.pymc_seeds])
    report(runs, samplers)


if __name__ == "__main__":
    main()
