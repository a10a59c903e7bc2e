# Two entry points, each installing what is missing first (run as root on Debian):
#   make demo   - install ludra (with ArviZ and matplotlib) and run the demos
#   make test   - install everything and run the engine's C++ tests (also once with assertions and
#                 AddressSanitizer/UBSan) and the Python tests

PYTHON ?= python3
APT_PACKAGES := g++ make cmake libeigen3-dev libgtest-dev
BUILD_DIR ?= build/ctest
CHECKED_BUILD_DIR ?= build/checked
# Assertions on (no NDEBUG, so Eigen's size checks run) with AddressSanitizer and UBSan.
CHECKED_FLAGS := -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all

.PHONY: demo test system-deps python-package test-deps engine-tests engine-tests-checked python-tests bench

demo: python-package
	$(PYTHON) examples/demo.py
	$(PYTHON) examples/eight_schools.py build/eight_schools_rank.png
	$(PYTHON) examples/compiled_target.py

test: engine-tests engine-tests-checked python-tests

system-deps:
	@if ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(APT_PACKAGES); \
	fi

# ludra and ludra_chains, with the extras the demos use (ArviZ for summaries, matplotlib for plots,
# numba for the compiled target).
python-package: system-deps
	$(PYTHON) -m pip install --quiet --disable-pip-version-check ".[arviz,numba,plot]"

# The test extra: pytest, ArviZ, Dask (the tests start a local Dask cluster), and numba and SciPy
# for the compiled-target forms.
test-deps: system-deps
	$(PYTHON) -m pip install --quiet --disable-pip-version-check ".[test]"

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

python-tests: test-deps
	$(PYTHON) -m pytest -q tests/python

bench: python-package engine-tests
	$(PYTHON) bench/overhead.py
	$(PYTHON) bench/compiled_vs_python.py
	$(BUILD_DIR)/bench/engine_overhead

