"""The engine's checks after a run (R-hat, bulk and tail ESS, ESS of the mean, E-BFMI) against
arviz-stats on a table of draws that exercises each branch: Geyer's sequences cut early and late,
ties, a constant element, one chain, odd draw counts, halves of 128 draws (a tail indicator in whole
words)."""

import numpy as np
import pytest

from ludra_chains import _engine

array_stats = pytest.importorskip("arviz_stats.base").array_stats

AXES = {"chain_axis": 0, "draw_axis": 1}


def iid_normal(rng, chains, draws):
    return rng.normal(size=(chains, draws, 3))


def ar1(rng, chains, draws, rho=0.9):
    noise = rng.normal(size=(chains, draws, 3))
    out = np.empty_like(noise)
    out[:, 0] = noise[:, 0] / np.sqrt(1 - rho**2)
    for t in range(1, draws):
        out[:, t] = rho * out[:, t - 1] + noise[:, t]
    return out


def slow_ar1(rng, chains, draws):
    # Autocorrelation still above a half at lag 15 of 250 draws: the engine leaves its direct lags
    # for the FFT there (ar1 mostly stops within the direct lags, one_chain_shifted runs past them).
    return ar1(rng, chains, draws, rho=0.995)


def student_t2(rng, chains, draws):
    return rng.standard_t(2, size=(chains, draws, 3))


def one_chain_shifted(rng, chains, draws):
    out = rng.normal(size=(chains, draws, 3))
    out[0] += 1.5
    return out


def constant_element(rng, chains, draws):
    out = rng.normal(size=(chains, draws, 3))
    out[..., 1] = 2.5
    return out


def unequal_variances(rng, chains, draws):
    return rng.normal(size=(chains, draws, 3)) * (1.0 + np.arange(chains))[:, None, None] ** 1.5


def rounded(rng, chains, draws):
    """Few distinct values: ties in the ranks and in the folded ranks, quantiles on a tie."""
    return np.round(rng.normal(size=(chains, draws, 3)) * 2) / 2


def narrow(rng, chains, draws):
    """Values that share the upper half of their bits (a spread a ten-millionth of their size), with
    and without a sign change: the sort's runs of equal leading bits, long and short."""
    out = rng.normal(size=(chains, draws, 3))
    out[..., 0] = 1000.0 + 1e-4 * out[..., 0]
    out[..., 2] = -1e-300 * np.abs(out[..., 2]) * (1 + (out[..., 1] > 0) * 1e-12)
    return out


CASES = [iid_normal, ar1, student_t2, one_chain_shifted, constant_element, unequal_variances, rounded, narrow, slow_ar1]


def reference(values):
    with np.errstate(invalid="ignore", divide="ignore"):
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return {
                "r_hat": array_stats.rhat(values, **AXES),
                "ess_bulk": array_stats.ess(values, method="bulk", **AXES),
                "ess_tail": array_stats.ess(values, method="tail", prob=(0.05, 0.95), **AXES),
                "ess_mean": array_stats.ess(values, method="mean", **AXES),
            }


@pytest.mark.parametrize("draws", [500, 501, 4, 5, 256])
@pytest.mark.parametrize("chains", [1, 2, 4])
@pytest.mark.parametrize("case", CASES, ids=lambda f: f.__name__)
def test_agrees_with_arviz_stats(case, chains, draws):
    rng = np.random.default_rng([chains, draws, CASES.index(case)])
    values = case(rng, chains, draws)
    # The first variable as each chain's rows read in place: a column slice of wider rows.
    wide = np.pad(values, ((0, 0), (0, 0), (2, 1)))
    ours = _engine.convergence([[rows[:, 2:5] for rows in wide], values[..., 0]], ess_mean=True, threads=2)
    expected = reference(values)
    for name, want in expected.items():
        np.testing.assert_allclose(ours[name][0], want, rtol=1e-8, atol=0, equal_nan=True, err_msg=name)
        np.testing.assert_allclose(ours[name][1], want[0], rtol=1e-8, atol=0, equal_nan=True, err_msg=name)
    energy = values[..., 0] if case is not constant_element else values[..., 1]
    with np.errstate(invalid="ignore", divide="ignore"):
        np.testing.assert_allclose(_engine.e_bfmi(energy), array_stats.bfmi(energy, **AXES), rtol=1e-8,
                                   equal_nan=True)


def test_constant_element_and_one_chain():
    """What a check reads: a constant element has no R-hat (NaN) and counts every split draw as
    effective; one chain has no R-hat but has ESS."""
    values = np.random.default_rng(3).normal(size=(4, 101, 2))
    values[..., 0] = 1.0
    out = _engine.convergence([values])
    assert np.isnan(out["r_hat"][0][0]) and not np.isnan(out["r_hat"][0][1])
    assert out["ess_bulk"][0][0] == out["ess_tail"][0][0] == 4 * 100
    one = _engine.convergence([values[:1]])
    assert np.isnan(one["r_hat"][0]).all() and np.isfinite(one["ess_bulk"][0][1])
    with_nan = values.copy()
    with_nan[2, 7, 1] = np.nan
    assert np.isnan(_engine.convergence([with_nan])["ess_bulk"][0][1])


def standard_normal(x):
    return -0.5 * float(x @ x), -x


@pytest.mark.parametrize("fault, expected", [
    ("interrupt", r"^The checks after the run were interrupted, so R-hat, ESS and E-BFMI were not checked"),
    ("failure", r"^The checks after the run failed \(RuntimeError: a broken check\), so they were skipped"),
])
def test_checks_interrupted_or_failing_keep_the_result(monkeypatch, fault, expected):
    """Ctrl-C arrives inside the checks (SIGINT raised while the first slice of elements is being
    checked, under this test's own handler), or a check raises: sample() still returns every
    draw, says that the checks were skipped, and diagnostics() runs them afterwards."""
    import re
    import signal
    import warnings

    import ludra_chains
    from ludra_chains import _diagnostics

    real = _engine.convergence
    calls = []

    def faulty(*args, **kwargs):
        calls.append(1)
        if fault == "interrupt":
            signal.raise_signal(signal.SIGINT)
            return real(*args, **kwargs)
        raise RuntimeError("a broken check")

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        monkeypatch.setattr(_diagnostics._engine, "convergence", faulty)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = ludra_chains.sample(standard_normal, np.zeros(3), chains=2, warmup=100, draws=100, seed=5,
                                         progress=False)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert calls == [1]
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert len(messages) == 1 and re.match(expected, messages[0]), messages
    assert result.draws.shape == (2, 100, 3) and np.isfinite(result.draws).all()
    assert result.checks_skipped is not None
    monkeypatch.setattr(_diagnostics._engine, "convergence", real)
    assert result.diagnostics().r_hat is not None


def test_first_sample_imports_no_arviz(tmp_path):
    """The sampling path, the checks after a run included, loads neither ArviZ nor xarray."""
    import subprocess
    import sys

    script = (
        "import sys, numpy as np, ludra_chains\n"
        "ludra_chains.sample(lambda x: (-0.5 * float(x @ x), -x), np.zeros(2), chains=2, warmup=50, draws=50,\n"
        "                    seed=1, progress=False)\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('arviz', 'arviz_base', 'arviz_stats', 'xarray')))\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, cwd=tmp_path)
    assert out.stdout.strip() == "[]", out.stdout


def test_summary_agrees_with_arviz_stats_summary():
    """summary()'s columns are arviz_stats.summary's to 1e-8, but for ess_tail: the 5% and 95%
    quantiles' ESS of the checks, where arviz_stats.summary takes those of its ci_prob (11% and 89%)."""
    import warnings

    import ludra_chains

    arviz_stats = pytest.importorskip("arviz_stats")
    result = ludra_chains.sample(standard_normal, np.zeros(3), chains=4, warmup=200, draws=301, seed=5,
                                 names={"a": 1, "b": (2,)}, progress=False, warn=False)
    ours = result.summary(round_to=None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = arviz_stats.summary(result.to_arviz(), round_to=None)
    assert list(ours.columns) == list(theirs.columns) and list(ours.index) == list(theirs.index)
    for column in theirs.columns.drop("ess_tail"):
        np.testing.assert_allclose(ours[column].astype(float), theirs[column].astype(float), rtol=1e-8,
                                   err_msg=column)
    draws = result.draws
    np.testing.assert_allclose(ours["ess_tail"].astype(float),
                               array_stats.ess(draws, method="tail", prob=(0.05, 0.95), **AXES), rtol=1e-8)
    assert not np.allclose(ours["ess_tail"].astype(float), theirs["ess_tail"].astype(float), rtol=0.01)
