# Set up, build and test ZorvaneDB. `make demo` and `make test` work on a fresh machine.
BUILD_DIR   ?= build
BUILD_TYPE  ?= RelWithDebInfo
VENV_PY     := .venv/bin/python
JOBS        ?= $(shell nproc)
WERROR      ?= $(if $(ZORVANEDB_WERROR),$(ZORVANEDB_WERROR),OFF)
BENCH       ?= ON
CCACHE      := $(shell command -v ccache 2>/dev/null)
# Lets clones in other folders (CI's) reuse the compiler cache: paths are
# made relative to the clone, and the build folder is left out of the hash
# that debug-info builds would otherwise put it in.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPython_EXECUTABLE=$(abspath $(VENV_PY)) \
               -DZORVANEDB_WERROR=$(WERROR) -DZORVANEDB_BUILD_BENCH=$(BENCH) $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: setup configure build test test-cpp test-python demo test-asan clean bench-setup

setup:
	./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

# Everything: the module, the C++ tests and the benchmarks.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-cpp:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python:
	PYTHONPATH=$(abspath $(BUILD_DIR)) $(VENV_PY) -m pytest -q tests/python

test: build
	$(MAKE) --no-print-directory test-cpp
	$(MAKE) --no-print-directory test-python

# The module alone (no tests, no benchmarks), then the quickstart.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zorvanedb
	PYTHONPATH=$(abspath $(BUILD_DIR)) $(VENV_PY) examples/quickstart.py

# Address and undefined-behaviour sanitizers, for local use. Python loads the
# module, so the ASan runtime is preloaded for the pytest half, with the C++
# runtime beside it (otherwise ASan cannot intercept exceptions the module throws).
test-asan: setup
	cmake -S . -B build-asan $(CMAKE_FLAGS:-DCMAKE_BUILD_TYPE=$(BUILD_TYPE)=) -DCMAKE_BUILD_TYPE=Debug -DZORVANEDB_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	  PYTHONPATH=$(abspath build-asan) $(VENV_PY) -m pytest -q tests/python

# The peers the benchmarks in bench/ compare against; `make test` never needs them.
bench-setup: setup
	$(VENV_PY) -m pip install -q -r bench/requirements.txt

clean:
	rm -rf $(BUILD_DIR) build-asan
