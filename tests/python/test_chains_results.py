"""What a user holds after sample(): statistics under ArviZ's names, coords and dims, ArviZ and
classic InferenceData output, saving and loading exactly, interrupted runs told honestly, model
targets, and the arguments refused before any target call (other samplers' keywords, sizes
that cannot be stored, a failing jittered start)."""

import sys
import warnings

import numpy as np
import pytest

arviz_base = pytest.importorskip("arviz_base")

import ludra_chains  # noqa: E402

# Short runs that check the result object: their quality warnings are due (see test_chains_diagnostics).
pytestmark = pytest.mark.filterwarnings("ignore::ludra_chains.SamplingWarning")

RUN = dict(chains=3, warmup=40, draws=25, seed=7, progress=False)
SCHOOLS = ["a", "b", "c"]


class Counting:
    """A standard normal that counts its calls and fails (KeyboardInterrupt or an error) on request."""

    def __init__(self, interrupt_at=None):
        self.calls = 0
        self.interrupt_at = interrupt_at

    def __call__(self, x):
        self.calls += 1
        if self.calls == self.interrupt_at:
            raise KeyboardInterrupt
        return -0.5 * float(x @ x), -x


def gaussian(x):
    return -0.5 * float(x @ x), -x


def assert_same_results(a, b):
    np.testing.assert_array_equal(a.warmup_draws, b.warmup_draws)
    np.testing.assert_array_equal(a.draws, b.draws)
    assert a.stats.keys() == b.stats.keys()
    for name in a.stats:
        np.testing.assert_array_equal(a.stats[name], b.stats[name], err_msg=name)
    np.testing.assert_array_equal(a.step_size, b.step_size)


# --- statistics -------------------------------------------------------------------------------


def test_stats_carry_arviz_names_and_acceptance_is_a_deprecated_alias():
    result = ludra_chains.sample(gaussian, np.zeros(2), max_tree_depth=2, **RUN)
    stats = result.stats
    assert list(stats)[:3] == ["lp", "acceptance_rate", "step_size"]
    np.testing.assert_array_equal(stats["reached_max_treedepth"], stats["tree_depth"] == 2)
    assert stats["reached_max_treedepth"].any() and stats["reached_max_treedepth"].dtype == bool
    with pytest.warns(DeprecationWarning, match="acceptance_rate"):
        np.testing.assert_array_equal(stats["acceptance"], stats["acceptance_rate"])
    assert "acceptance" not in stats
    sample_stats = result.to_arviz()["sample_stats"]
    assert set(stats) <= set(sample_stats.data_vars)


# --- coords and dims ----------------------------------------------------------------------------


def test_coords_and_dims_name_the_dimensions_and_stay_on_the_result():
    names = {"mu": (), "theta": 3, "tau": (2, 2)}
    result = ludra_chains.sample(gaussian, np.zeros(8), names=names, coords={"school": SCHOOLS},
                                 dims={"theta": ["school"], "tau": ["row"]}, **RUN)
    assert result.coords == {"school": SCHOOLS} and result.dims == {"theta": ["school"], "tau": ["row"]}
    posterior = result.to_arviz()["posterior"]
    assert posterior["theta"].dims == ("chain", "draw", "school")
    assert list(posterior["school"].values) == SCHOOLS
    # An axis without a name keeps ArviZ's default one.
    assert posterior["tau"].dims == ("chain", "draw", "row", "tau_dim_0")
    np.testing.assert_array_equal(posterior["tau"].values, result.draws[..., 4:].reshape(3, 25, 2, 2))


@pytest.mark.parametrize(
    "coords, dims, match",
    [
        ({"school": SCHOOLS}, {"eta": ["school"]}, r"dims names the variable 'eta', which is not among"),
        ({"school": SCHOOLS[:2]}, {"theta": ["school"]}, r"coords\['school'\] has 2 values, but axis 0 of 'theta'"),
        ({"school": SCHOOLS}, None, r"coords \['school'\] name no dimension of any variable"),
        (None, {"theta": ["school", "extra"]}, r"gives 'theta' 2 dimension names, but it has 1 axes"),
        (None, {"theta": ["k"], "mu2": ["k"]}, r"dimension 'k' has length 3 in 'theta' but 2 in 'mu2'"),
        ({"school": [[1, 2, 3]]}, {"theta": ["school"]}, r"coords\['school'\] must be a 1-D sequence"),
    ],
)
def test_mismatched_coords_or_dims_are_refused_before_any_call(coords, dims, match):
    target = Counting()
    with pytest.raises(ValueError, match=match):
        ludra_chains.sample(target, np.zeros(6), names={"mu": (), "theta": 3, "mu2": 2}, coords=coords, dims=dims,
                            **RUN)
    assert target.calls == 0


# --- ArviZ and the classic InferenceData -----------------------------------------------------


def test_to_inference_data_serves_classic_arviz():
    az = pytest.importorskip("arviz")
    if not hasattr(az, "InferenceData"):
        pytest.skip("the installed arviz is not the classic one")
    result = ludra_chains.sample(gaussian, np.zeros(4), names={"mu": (), "theta": 3}, coords={"school": SCHOOLS},
                                 dims={"theta": ["school"]}, **RUN)
    data = result.to_inference_data(warmup=True)
    assert isinstance(data, az.InferenceData)
    assert data.posterior["theta"].dims == ("chain", "draw", "school")
    np.testing.assert_array_equal(data.posterior["theta"].values, result.draws[..., 1:])
    np.testing.assert_array_equal(data.warmup_sample_stats["energy"].values, result.warmup_stats["energy"])
    table = az.summary(data)
    assert list(table.index) == ["mu", "theta[a]", "theta[b]", "theta[c]"] and "r_hat" in table.columns


@pytest.mark.parametrize("store", ["netcdf", "zarr"])
def test_the_datatree_saves_with_the_io_extra(tmp_path, store):
    backend = pytest.importorskip("h5netcdf" if store == "netcdf" else "zarr")
    import xarray

    result = ludra_chains.sample(gaussian, np.zeros(4), names={"mu": (), "theta": 3}, coords={"school": SCHOOLS},
                                 dims={"theta": ["school"]}, **RUN)
    path = tmp_path / f"run.{'nc' if store == 'netcdf' else 'zarr'}"
    tree = result.to_arviz()
    with warnings.catch_warnings():
        if store == "zarr":  # zarr notes that its v3 format for strings and consolidated metadata may change
            warnings.simplefilter("ignore", backend.errors.ZarrUserWarning)
            warnings.simplefilter("ignore", backend.errors.ZarrFutureWarning)
        (tree.to_netcdf if store == "netcdf" else tree.to_zarr)(path)
        back = xarray.open_datatree(path, engine="h5netcdf" if store == "netcdf" else "zarr")
    np.testing.assert_array_equal(back["posterior"]["theta"].values, result.draws[..., 1:])
    assert list(back["posterior"]["school"].values) == SCHOOLS
    np.testing.assert_array_equal(back["sample_stats"]["diverging"].values, result.stats["diverging"])
    back.close()


# --- saving and loading ------------------------------------------------------------------------


def interrupted_result(monkeypatch, call):
    """A run stopped by Ctrl-C at the target's `call`-th call, one iteration per chunk."""
    monkeypatch.setattr("ludra_chains._sample.CHUNK_SECONDS", 0.0)
    with pytest.warns(RuntimeWarning, match="interrupted"):
        return ludra_chains.sample(Counting(interrupt_at=call), np.zeros(2), **RUN)


def test_save_and_load_keep_every_bit_and_resume_exactly(tmp_path):
    full = ludra_chains.sample(gaussian, np.zeros(2), names=["a", "b"], **RUN | {"draws": 40})
    part = ludra_chains.sample(gaussian, np.zeros(2), names=["a", "b"], **RUN | {"draws": 15})
    part.save(tmp_path / "run.npz")
    loaded = ludra_chains.load(tmp_path / "run.npz", gaussian)
    assert_same_results(loaded, part)
    assert loaded.seed == part.seed and repr(loaded) == repr(part)
    assert_same_results(loaded.resume(25, progress=False), full)
    # Without its target a loaded result reads, but cannot go on.
    bare = ludra_chains.load(tmp_path / "run.npz")
    np.testing.assert_array_equal(bare.to_arviz()["posterior"]["b"].values, part.draws[..., 1])
    with pytest.raises(RuntimeError, match=r"loaded without its target: pass it to ludra_chains.load\(path, target\)"):
        bare.resume(5, progress=False)


def test_an_interrupted_run_saves_and_resumes_to_the_full_run(tmp_path, monkeypatch):
    full = ludra_chains.sample(gaussian, np.zeros(2), **RUN)
    # At call 8 chain 0 runs its first chunk; chains 1 and 2 have not started, and are saved as
    # start points.
    part = interrupted_result(monkeypatch, 8)
    assert not part.complete
    part.save(tmp_path / "part.npz")
    loaded = ludra_chains.load(tmp_path / "part.npz", gaussian)
    np.testing.assert_array_equal(loaded.iterations, part.iterations)
    assert_same_results(loaded.resume(progress=False), full)


def test_a_file_of_something_else_is_refused(tmp_path):
    np.savez(tmp_path / "other.npz", x=np.zeros(3))
    with pytest.raises(ValueError, match="not a saved ludra_chains result"):
        ludra_chains.load(tmp_path / "other.npz")


# --- interrupted runs, told honestly ------------------------------------------------------------


def test_an_interrupted_run_shows_each_chains_draws(monkeypatch):
    # Late enough that every chain samples; chunks of one iteration leave them one apart.
    result = interrupted_result(monkeypatch, 751)
    per_chain = result.draws_per_chain
    counts = [len(d) for d in per_chain]
    assert len(set(counts)) > 1 and min(counts) > 0
    np.testing.assert_array_equal(counts, result.iterations - RUN["warmup"])
    with pytest.warns(UserWarning, match=rf"the chains have {', '.join(map(str, counts))} draws; result.draws keeps "
                      rf"the {min(counts)} that every chain has, result.draws_per_chain has them all"):
        draws = result.draws
    assert draws.shape == (3, min(counts), 2)
    for k in range(3):
        np.testing.assert_array_equal(per_chain[k][: min(counts)], draws[k])
    assert f"3 chains with {', '.join(map(str, counts))} draws" in repr(result)
    assert "incomplete (25 draws asked): resume() continues it" in repr(result)


# --- model targets --------------------------------------------------------------------------------


class FakeModel:
    """The protocol of a model target: its own start, coords, dims and variables."""

    initial_point = np.array([0.5, -0.5, 0.0, 1.0])
    coords = {"school": SCHOOLS}
    dims = {"theta": ["school"]}

    def __call__(self, x):
        return gaussian(x)

    def model_draws(self, draws):
        return {"mu": draws[..., 0], "theta": np.exp(draws[..., 1:])}


def test_a_model_target_gives_its_start_coords_and_variables():
    result = ludra_chains.sample(FakeModel(), **RUN)
    assert_same_results(result, ludra_chains.sample(FakeModel(), FakeModel.initial_point, **RUN))
    posterior = result.to_arviz()["posterior"]
    assert posterior["theta"].dims == ("chain", "draw", "school")
    np.testing.assert_array_equal(posterior["theta"].values, np.exp(result.draws[..., 1:]))
    np.testing.assert_array_equal(posterior["mu"].values, result.draws[..., 0])
    # The user's coords and dims replace the model's.
    renamed = ludra_chains.sample(FakeModel(), coords={"k": [1, 2, 3]}, dims={"theta": ["k"]}, **RUN)
    assert list(renamed.to_arviz()["posterior"]["k"].values) == [1, 2, 3]
    with pytest.raises(ValueError, match="dims names the variable 'eta'"):
        ludra_chains.sample(FakeModel(), dims={"eta": ["k"]}, **RUN)
    with pytest.raises(TypeError, match="sample\\(\\) needs x0"):
        ludra_chains.sample(gaussian, **RUN)


# --- arguments refused before any call ----------------------------------------------------------


@pytest.mark.parametrize(
    "keyword, ours",
    [("tune", "warmup"), ("random_seed", "seed"), ("num_warmup", "warmup"), ("num_samples", "draws"),
     ("num_chains", "chains"), ("target_accept_prob", "target_accept"), ("progressbar", "progress"),
     ("max_treedepth", "max_tree_depth"), ("initvals", "x0")],
)
def test_other_samplers_keywords_name_ludras_own(keyword, ours):
    with pytest.raises(TypeError, match=f"sample\\(\\) has no keyword '{keyword}'; ludra's name for it is {ours}"):
        ludra_chains.sample(gaussian, np.zeros(2), **{keyword: 1})
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        ludra_chains.sample(gaussian, np.zeros(2), colour=1)


@pytest.mark.parametrize(
    "change, error, match",
    [
        ({"warmup": 2**64}, ValueError, r"warmup must be below 2\*\*63"),
        ({"warmup": 2**64 - 1}, ValueError, r"warmup must be below 2\*\*63"),
        ({"draws": 10**30}, ValueError, r"draws must be below 2\*\*63"),
        ({"draws": 2**62}, ValueError, r"chains x \(warmup \+ draws\) x \(d \+ 9\) = 3 x 4611686018427387944 x 11"),
        ({"warmup": 2**62, "draws": 2**62}, ValueError, r"warmup \+ draws = 9223372036854775808 iterations"),
        ({"chains": 2**64}, ValueError, r"chains must be below 2\*\*63"),
        ({"chains": 10**9}, MemoryError, r"chains=1000000000, warmup=40, draws=25 with d=2 need \d+ bytes"),
        ({"draws": 10**12}, MemoryError, r"need \d+ bytes \(.* GiB\) .* but this machine has \d+ bytes"),
        ({"max_tree_depth": 2**40}, ValueError, r"max_tree_depth must be below 2\*\*32"),
        ({"cores": 2**40}, ValueError, r"cores must be below 2\*\*32"),
        ({"names": {"a": (2**32, 2**32), "b": 2}}, ValueError, r"names describe 18446744073709551618 coordinates"),
        ({"names": {"a": (2, True)}}, ValueError, "names maps variable names to shapes of positive sizes"),
    ],
)
def test_impossible_sizes_are_refused_before_any_call(change, error, match):
    target = Counting()
    with pytest.raises(error, match=match):
        ludra_chains.sample(target, np.zeros(2), **RUN | change)
    assert target.calls == 0


def test_a_resume_to_an_impossible_size_is_refused_before_any_call():
    target = Counting()
    result = ludra_chains.sample(target, np.zeros(2), **RUN)
    calls = target.calls
    with pytest.raises(ValueError, match=r"chains x \(warmup \+ draws\)"):
        result.resume(2**62)
    with pytest.raises(ValueError, match=r"draws must be below 2\*\*63"):
        result.resume(2**64)
    assert target.calls == calls


def test_a_wide_jitter_stays_inside_the_bounds():
    # exp(1000) overflows: the engine's transform maps it to the bound, and the point is drawn again.
    result = ludra_chains.sample(gaussian, [0.0, 1.0], bounds=[[-1, 1], [0, np.inf]], jitter=1000.0, chains=2,
                                 seed=1, warmup=5, draws=5, progress=False)
    starts = result.warmup_draws[:, 0]
    assert (np.abs(starts[:, 0]) < 1).all() and (starts[:, 1] > 0).all() and np.isfinite(starts).all()


def test_a_jittered_start_that_fails_says_so_and_keeps_a_partial_result():
    def lookup(x):  # a table with one entry: x0 works, any jittered point does not
        if x.any():
            raise KeyError(f"no entry for {x}")
        return gaussian(x)

    with pytest.raises(KeyError) as caught:
        ludra_chains.sample(lookup, np.zeros(2), chains=4, seed=3, jitter=2.0, progress=False)
    note = "\n".join(caught.value.__notes__)
    assert "raised at the jittered start of chain" in note and "x0 = [0., 0.] starts" in note
    assert "uniform shifts in (-2.0, 2.0) (jitter=2.0" in note
    assert "Pass jitter=0 to start every chain at x0, or x0 of shape (chains, d)" in note
    partial = caught.value.partial_result
    assert partial.draws.shape == (4, 0, 2) and (partial.iterations == 0).all()


def test_without_the_classic_arviz_to_inference_data_says_what_to_install(monkeypatch):
    result = ludra_chains.sample(gaussian, np.zeros(2), **RUN)
    monkeypatch.setitem(sys.modules, "arviz", None)  # as if not installed
    with pytest.raises(ImportError, match=r'needs the classic ArviZ \(0\.x\), which PyMC uses: pip install "arviz<1"'):
        result.to_inference_data()
