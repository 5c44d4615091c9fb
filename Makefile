# Set-up and checks for kestrane. `make demo` and `make test` each do the whole
# set-up on a fresh machine: a Python 3.13 virtual environment, the build and
# test dependencies, the extension built and installed into it.

SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check
JOBS ?= 2

# Python 3.13: through pyenv when it has one, else from PATH.
PYTHON313 := $(shell p=$$(pyenv prefix 3.13.0 2>/dev/null || pyenv prefix 3.13 2>/dev/null); \
	if [ -n "$$p" ] && [ -x "$$p/bin/python3.13" ]; then echo "$$p/bin/python3.13"; \
	else command -v python3.13; fi)

# Requirements read from pyproject.toml, so that every list is kept there: the
# build requirements and the extras named on the command line, one per line.
define PYPROJECT_REQUIREMENTS
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
extras = project["project"].get("optional-dependencies", {})
print(*project["build-system"]["requires"], *(r for name in sys.argv[1:] for r in extras[name]), sep="\n")
endef
export PYPROJECT_REQUIREMENTS

.PHONY: all venv gtest install cpp-test py-test sanitize-install sanitize-test tsan-test wheel wheel-test test demo bench clean

all: install

$(VENV)/.ready: pyproject.toml
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found (pyenv or PATH)"; exit 1; }
	$(PYTHON313) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PY) -c "$$PYPROJECT_REQUIREMENTS" test demo dask > $(VENV)/requirements.txt
	$(PIP) install -q cmake ninja -r $(VENV)/requirements.txt
	touch $@

venv: $(VENV)/.ready

# GoogleTest from Debian's packages, installed once.
gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
		echo "installing GoogleTest (libgtest-dev)"; \
		(apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev) >/dev/null \
		|| { echo "could not install libgtest-dev"; exit 1; }; \
	fi

install: venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install -q --no-build-isolation .

cpp-test: venv gtest
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake -S . -B build-cpp -G Ninja -DKESTRANE_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --build build-cpp -j $(JOBS)
	cd build-cpp && ctest --output-on-failure -j $(JOBS)

py-test: install
	$(PY) -m pytest -q

# The extension built with AddressSanitizer and UndefinedBehaviorSanitizer into a
# directory of its own (the normal install in .venv is left alone), and the whole
# Python suite run against it. Any finding ends the process with an error, which
# fails the run. CPython itself leaks at exit, so leak detection stays off; unallocatable
# sizes must come back as null (MemoryError), not abort.
ASAN_DIR := build/asan
SANITIZED := ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	PYTHONPATH="$(abspath $(ASAN_DIR))/site"

sanitize-install: venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install -q --no-build-isolation --no-deps --upgrade \
		--target $(ASAN_DIR)/site -Cbuild-dir=$(ASAN_DIR)/cmake \
		-Ccmake.define.KESTRANE_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo .

sanitize-test: sanitize-install
	$(SANITIZED) $(PY) -c 'import kestrane, sys; sys.exit(0 if "$(ASAN_DIR)/site" in kestrane.__file__ else "not the sanitized build: " + kestrane.__file__)'
	$(SANITIZED) $(PY) -m pytest -q -p no:cacheprovider

# The C++ tests of the thread pool, random generators, fork handling and studies
# (and the core's) under ThreadSanitizer. A multi-threaded fork followed by new
# threads is what the fork test checks, so TSan is told not to stop there.
tsan-test: venv gtest
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake -S . -B build/tsan -G Ninja -DKESTRANE_BUILD_TESTS=ON -DKESTRANE_TSAN=ON \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:die_after_fork=0:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)

# A manylinux wheel in dist/: built by scikit-build-core with the libraries
# stripped, then repaired by auditwheel, which checks every symbol version the
# binaries need against the manylinux policies and gives the oldest tag they
# all meet (`auto`), so the tag claims nothing this build does not honour.
WHEEL_DIR := dist
wheel: venv
	$(PIP) install -q --group wheel
	rm -rf $(WHEEL_DIR) build/wheel-raw
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) wheel -q --no-build-isolation --no-deps -w build/wheel-raw \
		-Cinstall.strip=true -Cbuild-dir=build/wheel .
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VENV)/bin/auditwheel repair --plat auto -w $(WHEEL_DIR) build/wheel-raw/kestrane-*.whl
	$(VENV)/bin/auditwheel show $(WHEEL_DIR)/kestrane-*.whl | head -n 3

# The wheel as a user gets it: a fresh environment that takes binaries only,
# and the Python suite run from outside the source tree, so that nothing of the
# checkout can stand in for what the wheel installed.
WHEEL_VENV := build/wheel-venv
wheel-test: wheel
	rm -rf $(WHEEL_VENV) build/wheel-tests
	$(PYTHON313) -m venv $(WHEEL_VENV)
	$(PY) -c "$$PYPROJECT_REQUIREMENTS" test dask | grep -v -e scikit-build-core > build/wheel-requirements.txt
	$(WHEEL_VENV)/bin/python -m pip --disable-pip-version-check install -q --only-binary :all: \
		$(WHEEL_DIR)/kestrane-*.whl -r build/wheel-requirements.txt
	mkdir -p build/wheel-tests/src && cp -r tests bench pyproject.toml README.md build/wheel-tests/ \
		&& cp src/*.pyi build/wheel-tests/src/
	cd build/wheel-tests && ../wheel-venv/bin/python -c \
		'import kestrane, sys; sys.exit(0 if "wheel-venv" in kestrane.__file__ else "not the wheel: " + kestrane.__file__)'
	cd build/wheel-tests && ../wheel-venv/bin/python -m pytest -q -p no:cacheprovider

test: cpp-test py-test sanitize-test tsan-test wheel-test

demo: install
	$(PY) examples/run_all.py

# The peers (JAX, Numba) come from the `bench` extra of pyproject.toml, installed
# beside the module without rebuilding it.
bench: install
	$(PY) -c "$$PYPROJECT_REQUIREMENTS" bench > $(VENV)/bench-requirements.txt
	$(PIP) install -q -r $(VENV)/bench-requirements.txt
	$(PY) bench/run_benchmarks.py

clean:
	rm -rf build build-cpp $(VENV)
