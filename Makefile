# Two entry points, each installing what is missing first (run as root on Debian 12):
#   make demo   - install ludra with every extra (ArviZ, Dask, numba, JAX, PyMC, matplotlib) and run the demos
#   make test   - install everything and run the engine's C++ tests (also once with assertions and
#                 AddressSanitizer/UBSan) and the Python tests: on CPython 3.11, and the ludra_chains
#                 tests on CPython 3.13 as well where a 3.13 interpreter is found
# Python packages go into the project's virtual environment .venv (made by the system python3),
# never into a system interpreter. Stamp files in the venv skip the steps whose inputs are unchanged.

# The interpreter that makes .venv: the system's python3 on a stock Debian 12 (CPython 3.11).
PYTHON ?= python3
VENV ?= .venv
VENV_PYTHON := $(VENV)/bin/python
# A CPython 3.13 for the second venv, which runs the ludra_chains tests: python3.13 on PATH, else
# one installed by pyenv. Empty (none found, or PYTHON_3_13= given) skips that run.
PYTHON_3_13 ?= $(firstword $(shell python3.13 -c 'import sys; print(sys.executable)' 2>/dev/null) \
                           $(wildcard $(or $(PYENV_ROOT),$(HOME)/.pyenv)/versions/3.13*/bin/python3.13))
VENV_3_13 ?= .venv-3.13
# The tests that run on every interpreter (the ludra classes' tests need CPython 3.11).
CHAINS_TESTS = $(wildcard tests/python/test_chains_*.py) tests/python/test_other_interpreters.py

# What a stock Debian 12 lacks. Boost: the engine's random numbers; tmux: the progress-bar test.
APT_PACKAGES := ca-certificates python3-venv python3-dev python3-pip g++ make cmake \
                libeigen3-dev libgtest-dev libboost-dev tmux
DEMO_EXTRAS := all
PIP := -m pip --disable-pip-version-check
# Any change here rebuilds the package (CMake's cache in build/ keeps the rebuild incremental).
PACKAGE_SOURCES := CMakeLists.txt pyproject.toml \
                   $(shell find src python -type f -not -path '*/__pycache__/*' 2>/dev/null)
CMAKE_BUILD_PARALLEL_LEVEL ?= 2
export CMAKE_BUILD_PARALLEL_LEVEL

BUILD_DIR ?= build/ctest
CHECKED_BUILD_DIR ?= build/checked
# Assertions on (no NDEBUG, so Eigen's size checks run) with AddressSanitizer and UBSan.
CHECKED_FLAGS := -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all

.PHONY: demo test system-deps python-package test-deps engine-tests engine-tests-checked \
        python-tests python-tests-3.13 bench

demo: python-package
	$(VENV_PYTHON) examples/demo.py
	$(VENV_PYTHON) examples/eight_schools.py build/eight_schools_rank.png
	$(VENV_PYTHON) examples/compiled_target.py
	$(VENV_PYTHON) examples/pymc_model.py
	$(VENV_PYTHON) examples/jax_density.py

test: engine-tests engine-tests-checked python-tests python-tests-3.13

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
# the demos' (every extra) or the tests' (every extra, with pytest and SciPy). The
# dependencies install first, then the build shows CMake's progress (pip -v).
define install_package
	@echo "== Installing ludra's dependencies with the extras [$(1)] into $(@D)"
	$(@D)/bin/python .ci/requirements $(1) | xargs -d '\n' $(@D)/bin/python $(PIP) install
	@echo "== Building ludra into $(@D); CMake's output follows (a first build takes about 3 minutes)"
	$(@D)/bin/python $(PIP) install --no-build-isolation --no-deps -v .
	touch $@
endef
%/.package-demo: $(PACKAGE_SOURCES) %/.build-tools
	$(call install_package,$(DEMO_EXTRAS))
%/.package-test: $(PACKAGE_SOURCES) %/.build-tools
	$(call install_package,test)

# Stamps, kept even though only pattern rules name them.
.PRECIOUS: %/.build-tools %/.package-demo %/.package-test

python-package: $(VENV)/.package-demo
test-deps: $(VENV)/.package-test

engine-tests: system-deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j2
	ctest --test-dir $(BUILD_DIR) --output-on-failure
	$(BUILD_DIR)/examples/bounded_sampling

engine-tests-checked: system-deps
	cmake -S . -B $(CHECKED_BUILD_DIR) -DCMAKE_BUILD_TYPE=Checked -DCMAKE_CXX_FLAGS="$(CHECKED_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DLUDRA_BUILD_EXAMPLES=OFF -DLUDRA_BUILD_BENCH=OFF
	cmake --build $(CHECKED_BUILD_DIR) -j2 --target engine_tests binding_tests
	ctest --test-dir $(CHECKED_BUILD_DIR) --output-on-failure -j2

python-tests: $(VENV)/.package-test
	@$(VENV_PYTHON) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11) and \
	  "The ludra classes are tested on CPython 3.11: make $(VENV) with one (make PYTHON=python3.11 test).")'
	$(VENV_PYTHON) -m pytest -q tests/python

python-tests-3.13: $(if $(PYTHON_3_13),$(VENV_3_13)/.package-test)
ifeq ($(PYTHON_3_13),)
	@echo "== No CPython 3.13 found: the ludra_chains tests on 3.13 are skipped (give PYTHON_3_13=/path/to/python3.13)"
else
	$(VENV_3_13)/bin/python -m pytest -q $(CHAINS_TESTS)
endif

bench: python-package engine-tests
	$(VENV_PYTHON) bench/overhead.py
	$(VENV_PYTHON) bench/compiled_vs_python.py
	$(BUILD_DIR)/bench/engine_overhead
