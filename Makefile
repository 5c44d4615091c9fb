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

.PHONY: all venv gtest install cpp-test py-test test demo bench clean

all: install

$(VENV)/.ready: pyproject.toml
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found (pyenv or PATH)"; exit 1; }
	$(PYTHON313) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja \
		"pytest>=8" "hypothesis>=6" "mypy>=1.10" "matplotlib>=3.8"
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

test: cpp-test py-test

demo: install
	$(PY) examples/run_all.py

bench: install
	$(PY) bench/run_benchmarks.py

clean:
	rm -rf build build-cpp $(VENV)
