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

.PHONY: all venv gtest install cpp-test py-test sanitize-install sanitize-test tsan-test wheel wheel-test test demo \
	bench clean workload-gcc flags-check clang-check aarch64-check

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
	$(VENV)/bin/auditwheel show $(WHEEL_DIR)/kestrane-*.whl | sed -n '1,3p'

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
	@# The sources come along for the tests that read them (the stubs, the exp
	@# table and its script); nothing puts them on the import path.
	mkdir -p build/wheel-tests && cp -r tests bench cmake src pyproject.toml README.md build/wheel-tests/
	cd build/wheel-tests && ../wheel-venv/bin/python -c 'import sys, kestrane, kestrane_lab; \
		sys.exit(next((f"not the wheel: {m.__file__}" for m in (kestrane, kestrane_lab) if "wheel-venv" not in m.__file__), 0))'
	cd build/wheel-tests && ../wheel-venv/bin/python -m pytest -q -p no:cacheprovider


# Builds that must give the same bits. Each builds the fixed workload's driver
# (tests/cpp/bits/workload_hash.cpp) and compares its two lines, the workload's
# hash and the C library exp's, with those of the default build.
CHECKS := build/checks
CMAKE_ENV := PATH="$(abspath $(VENV))/bin:$$PATH"
CHECK_CONFIG := -G Ninja -DKESTRANE_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Debian packages, installed once when a command is missing: $(call apt_need,COMMAND,PACKAGES).
apt_need = @if ! command -v $(1) >/dev/null && [ ! -e $(1) ]; then \
		echo "installing $(2)"; \
		(apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(2)) >/dev/null \
		|| { echo "could not install $(2)"; exit 1; }; \
	fi
# $(call same_hashes,OUTPUT,WHAT): OUTPUT's lines are the default build's.
same_hashes = @if diff -u $(CHECKS)/gcc.txt $(1); then echo "$(2): same bits as the default build"; \
	else echo "$(2): other bits than the default build"; exit 1; fi

workload-gcc: venv gtest
	$(CMAKE_ENV) cmake -S . -B $(CHECKS)/gcc $(CHECK_CONFIG) >/dev/null
	$(CMAKE_ENV) cmake --build $(CHECKS)/gcc -j $(JOBS) --target kestrane_workload_hash
	$(CHECKS)/gcc/kestrane_workload_hash > $(CHECKS)/gcc.txt
	@for path in baseline avx2 avx512; do \
		KESTRANE_CPU=$$path $(CHECKS)/gcc/kestrane_workload_hash | diff -u $(CHECKS)/gcc.txt - \
		|| { echo "the $$path path gives other bits"; exit 1; }; \
	done
	@echo "every CPU path: $$(head -1 $(CHECKS)/gcc.txt)"

# The numeric policy holds whatever CXXFLAGS say: -ffp-contract=off must come
# after the user's flags on the compile line, and a -march=native -O3 build
# must give the default build's bits.
flags-check: workload-gcc
	CXXFLAGS="-march=native -O3" $(CMAKE_ENV) cmake -S . -B $(CHECKS)/native $(CHECK_CONFIG) >/dev/null
	$(CMAKE_ENV) cmake --build $(CHECKS)/native -j $(JOBS) --target kestrane_workload_hash
	@line=$$($(CMAKE_ENV) ninja -C $(CHECKS)/native -t commands kestrane_workload_hash | grep -m1 'matrix_products.cpp'); \
	case "$$line" in *-march=native*-ffp-contract=off*) ;; \
		*) echo "-ffp-contract=off does not follow CXXFLAGS: $$line"; exit 1;; esac; \
	case "$${line##*-ffp-contract=off}" in *-ffp-contract=*|*-ffast-math*) echo "a later flag undoes the policy: $$line"; exit 1;; esac
	$(CHECKS)/native/kestrane_workload_hash > $(CHECKS)/native.txt
	$(call same_hashes,$(CHECKS)/native.txt,CXXFLAGS=-march=native -O3)

# The module and the C++ suite built with clang (Debian's), the suite run,
# and the workload's bits compared with the GCC build's.
clang-check: workload-gcc
	$(call apt_need,clang++,clang)
	$(CMAKE_ENV) cmake -S . -B $(CHECKS)/clang $(CHECK_CONFIG) -DCMAKE_CXX_COMPILER=clang++ \
		-DKESTRANE_BUILD_MODULE=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(CMAKE_ENV) cmake --build $(CHECKS)/clang -j $(JOBS)
	cd $(CHECKS)/clang && ctest --output-on-failure -j $(JOBS)
	PYTHONPATH=$(CHECKS)/clang $(PY) -c 'import kestrane, sys; sys.exit(0 if "$(CHECKS)/clang" in kestrane.__file__ else "not the clang build: " + kestrane.__file__)'
	$(CHECKS)/clang/kestrane_workload_hash > $(CHECKS)/clang.txt
	$(call same_hashes,$(CHECKS)/clang.txt,clang)

# The core and the C++ suite cross-compiled for aarch64 (Debian's cross g++,
# GoogleTest built from Debian's source package), the suite run under
# qemu-aarch64, and the workload's bits compared with the x86-64 build's.
AARCH64 := $(CHECKS)/aarch64
AARCH64_TOOLCHAIN := -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-linux-gnu.cmake)
aarch64-check: workload-gcc
	$(call apt_need,aarch64-linux-gnu-g++,g++-aarch64-linux-gnu)
	$(call apt_need,qemu-aarch64,qemu-user)
	$(call apt_need,/usr/src/googletest/CMakeLists.txt,googletest)
	$(CMAKE_ENV) cmake -S /usr/src/googletest -B $(AARCH64)/gtest -G Ninja $(AARCH64_TOOLCHAIN) \
		-DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX=$(abspath $(AARCH64))/gtest-install >/dev/null
	$(CMAKE_ENV) cmake --build $(AARCH64)/gtest -j $(JOBS) --target install >/dev/null
	$(CMAKE_ENV) cmake -S . -B $(AARCH64)/build $(CHECK_CONFIG) $(AARCH64_TOOLCHAIN) \
		-DGTest_DIR=$(abspath $(AARCH64))/gtest-install/lib/cmake/GTest >/dev/null
	$(CMAKE_ENV) cmake --build $(AARCH64)/build -j $(JOBS)
	@# qemu-user (7.2) aborts in its own code in a child forked from a process
	@# with running threads, so the one test of a fork after the pool started is left out.
	cd $(AARCH64)/build && ctest --output-on-failure -j $(JOBS) -E '^Fork\.ChildUsesAFreshPool'
	qemu-aarch64 -L /usr/aarch64-linux-gnu $(AARCH64)/build/kestrane_workload_hash > $(CHECKS)/aarch64.txt
	$(call same_hashes,$(CHECKS)/aarch64.txt,aarch64)

# Every check: the suites, the sanitizers, the wheel as users install it, and
# the builds that must give the same bits (other flags, clang, aarch64).
test: cpp-test py-test sanitize-test tsan-test wheel-test flags-check clang-check aarch64-check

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
