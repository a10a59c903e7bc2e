# Two entry points, each installing what is missing first (run as root on Debian 12):
#   make demo   - install ludra with every extra (ArviZ, Dask, numba, JAX, PyMC, matplotlib) and run the demos
#   make test   - install everything and run the engine's C++ tests (with assertions and
#                 AddressSanitizer/UBSan) and the Python tests on CPython 3.11, then a smoke set of the
#                 ludra_chains tests on CPython 3.13 where a 3.13 interpreter is found
#   (make engine-tests runs the C++ tests optimised, as the package builds the engine.)
# Python packages go into the project's virtual environment .venv (made by the system python3),
# never into a system interpreter. Stamp files in the venv skip the steps whose inputs are unchanged.

# The interpreter that makes .venv: the system's python3 on a stock Debian 12 (CPython 3.11).
PYTHON ?= python3
VENV ?= .venv
VENV_PYTHON := $(VENV)/bin/python
# A CPython 3.13 for the second venv, which runs the smoke set below: python3.13 on PATH, else
# one installed by pyenv. Empty (none found, or PYTHON_3_13= given) skips that run.
PYTHON_3_13 ?= $(firstword $(shell python3.13 -c 'import sys; print(sys.executable)' 2>/dev/null) \
                           $(wildcard $(or $(PYENV_ROOT),$(HOME)/.pyenv)/versions/3.13*/bin/python3.13))
VENV_3_13 ?= .venv-3.13
# Every Python test runs on 3.11. On 3.13 a smoke set shows what depends on the interpreter: the
# module's C-API (its objects, pickles and the target's return values), pickled targets and
# tracebacks from worker processes, the script guard's frames, Ctrl-C, and compiled targets on
# threads. The engine's draws do not depend on the interpreter. Its venv holds the package's own
# dependencies and pytest only, so tests of the extras skip there.
SMOKE_TESTS_3_13 = tests/python/test_other_interpreters.py tests/python/test_chains_engine_objects.py \
                   tests/python/test_chains_target_returns.py tests/python/test_chains_worker_errors.py \
                   tests/python/test_chains_executors.py tests/python/test_chains_compiled.py
SMOKE_REQUIREMENTS = pytest

# What a stock Debian 12 lacks. Boost: the engine's random numbers; tmux: the progress-bar test.
# ccache: the engine's objects compile once for the first interpreter's package build and are
# reused by the next.
APT_PACKAGES := ca-certificates python3-venv python3-dev python3-pip g++ make cmake ccache \
                libeigen3-dev libgtest-dev libboost-dev tmux
DEMO_EXTRAS := all
PIP := -m pip --disable-pip-version-check
# Any change here rebuilds the package (CMake's cache in build/ keeps the rebuild incremental).
PACKAGE_SOURCES := CMakeLists.txt pyproject.toml \
                   $(shell find src python -type f -not -path '*/__pycache__/*' 2>/dev/null)
CMAKE_BUILD_PARALLEL_LEVEL ?= 2
export CMAKE_BUILD_PARALLEL_LEVEL
# Every build tree made here (the C++ tests' and each venv's package build) compiles through
# ccache, whose cache lives in build/ with the trees; CMake reads the launcher when a tree is made.
# The two package builds share the engine's objects only when they call the compiler by the same
# name, which ccache hashes: the package build would take each interpreter's own (Debian's
# python3 says x86_64-linux-gnu-g++, pyenv's g++), so CXX names it for both.
CCACHE_DIR ?= $(CURDIR)/build/ccache
CMAKE_CXX_COMPILER_LAUNCHER ?= ccache
CXX := $(if $(filter default,$(origin CXX)),g++,$(CXX))
export CCACHE_DIR CMAKE_CXX_COMPILER_LAUNCHER CXX

BUILD_DIR ?= build/ctest
CHECKED_BUILD_DIR ?= build/checked
# Assertions on (no NDEBUG, so Eigen's size checks run) with AddressSanitizer and UBSan. -g1
# keeps the line tables a sanitizer's report names files and lines from, at about 60% of -g's
# compile time; a unity build (8 sources to a unit) parses Eigen and GoogleTest once a unit,
# not once a file. This build is most of `make test`'s time on two cores.
CHECKED_FLAGS := -O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
CHECKED_UNITY := -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8

.PHONY: demo test system-deps python-package test-deps engine-tests engine-tests-checked \
        python-tests python-tests-3.13 bench

demo: python-package
	$(VENV_PYTHON) examples/demo.py
	$(VENV_PYTHON) examples/eight_schools.py build/eight_schools_rank.png
	$(VENV_PYTHON) examples/compiled_target.py
	$(VENV_PYTHON) examples/pymc_model.py
	$(VENV_PYTHON) examples/jax_density.py

# The C++ tests build once, checked; the optimised engine is the one every Python test runs.
test: engine-tests-checked python-tests python-tests-3.13

system-deps:
	@if ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
	  echo "== Installing system packages: $(APT_PACKAGES)"; \
	  apt-get -o DPkg::Lock::Timeout=600 update && \
	  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
	    $(APT_PACKAGES); \
	fi

# A venv with the build backend and pybind11 that pyproject.toml's build-system asks for. The
# package builds without isolation against these, so CMake's cache in build/ stays valid from one
# build to the next.
$(VENV)/.build-tools: BASE_PYTHON = $(PYTHON)
$(VENV_3_13)/.build-tools: BASE_PYTHON = $(PYTHON_3_13)
%/.build-tools: pyproject.toml | system-deps
	@echo "== Making the virtual environment $* ($(BASE_PYTHON)) and installing the build tools"
	test -x $*/bin/python || $(BASE_PYTHON) -m venv $*
	$*/bin/python .ci/requirements build | xargs -d '\n' $*/bin/python $(PIP) install
	touch $@

# ludra and ludra_chains built from the current sources, with the extras named by the stamp:
# the demos' (every extra), the tests' (every extra, with pytest and SciPy) or the smoke set's (no
# extra; $(2) adds requirements). The dependencies install first, then the build shows CMake's
# progress (pip -v). pip's cache (~/.cache/pip) serves a wheel that one venv downloaded to the next.
# --no-compile: a module is byte-compiled when first imported, not every file of the extras at once.
# Where PYTHONDONTWRITEBYTECODE is set (the shared machine sets it) nothing is written at import:
# every process compiled each module it imports from source, `import pymc` 7 s of CPU instead of
# 2.4 and a new worker process 1.4 s instead of 0.4, so the packages are byte-compiled here once
# (about 25 s of CPU). Files that do not compile (test data in some packages) are left as they are.
define install_package
	@echo "== Installing ludra's dependencies$(if $(1), with the extras [$(1)])$(if $(2), and $(2)) into $(@D)"
	{ $(@D)/bin/python .ci/requirements $(1);$(if $(2), printf '%s\n' $(2);) } | \
	  xargs -d '\n' $(@D)/bin/python $(PIP) install --no-compile
	$(if $(PYTHONDONTWRITEBYTECODE),$(@D)/bin/python -m compileall -q -j2 \
	  "$$($(@D)/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))')" > /dev/null || true)
	@echo "== Building ludra into $(@D); CMake's output follows (a first build takes about 3 minutes)"
	$(@D)/bin/python $(PIP) install --no-build-isolation --no-deps -v .
	touch $@
endef
%/.package-demo: $(PACKAGE_SOURCES) %/.build-tools
	$(call install_package,$(DEMO_EXTRAS))
%/.package-test: $(PACKAGE_SOURCES) %/.build-tools
	$(call install_package,test)
%/.package-smoke: $(PACKAGE_SOURCES) %/.build-tools
	$(call install_package,,$(SMOKE_REQUIREMENTS))

# Stamps, kept even though only pattern rules name them.
.PRECIOUS: %/.build-tools %/.package-demo %/.package-test %/.package-smoke

python-package: $(VENV)/.package-demo
test-deps: $(VENV)/.package-test

engine-tests: system-deps
	@echo "== Engine tests, optimised, in $(BUILD_DIR)"
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j2
	ctest --test-dir $(BUILD_DIR) --output-on-failure
	$(BUILD_DIR)/examples/bounded_sampling

engine-tests-checked: system-deps
	@echo "== Engine tests with assertions and ASan/UBSan, in $(CHECKED_BUILD_DIR)"
	cmake -S . -B $(CHECKED_BUILD_DIR) -DCMAKE_BUILD_TYPE=Checked -DCMAKE_CXX_FLAGS="$(CHECKED_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DLUDRA_BUILD_EXAMPLES=ON -DLUDRA_BUILD_BENCH=OFF \
	  $(CHECKED_UNITY)
	cmake --build $(CHECKED_BUILD_DIR) -j2 --target engine_tests binding_tests bounded_sampling
	ctest --test-dir $(CHECKED_BUILD_DIR) --output-on-failure -j2
	$(CHECKED_BUILD_DIR)/examples/bounded_sampling

python-tests: $(VENV)/.package-test
	@$(VENV_PYTHON) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11) and \
	  "The ludra classes are tested on CPython 3.11: make $(VENV) with one (make PYTHON=python3.11 test).")'
	@echo "== Every Python test, in $(VENV)"
	$(VENV_PYTHON) -m pytest -q tests/python

python-tests-3.13: $(if $(PYTHON_3_13),$(VENV_3_13)/.package-smoke)
ifeq ($(PYTHON_3_13),)
	@echo "== No CPython 3.13 found: the smoke set on 3.13 is skipped (give PYTHON_3_13=/path/to/python3.13)"
else
	@echo "== The smoke set, in $(VENV_3_13)"
	$(VENV_3_13)/bin/python -m pytest -q $(SMOKE_TESTS_3_13)
endif

bench: python-package engine-tests
	$(VENV_PYTHON) bench/overhead.py
	$(VENV_PYTHON) bench/compiled_vs_python.py
	$(BUILD_DIR)/bench/engine_overhead
