# Two commands do all set-up on a fresh Debian 12 machine:
#   make demo   installs what is missing, builds, runs the main job
#   make test   the same set-up, then every test
SHELL := /bin/bash
PYTHON ?= /usr/bin/python3
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build demo test test-cpp test-qemu test-python test-install test-valgrind test-sanitize fuzz fuzz-short bench format clean

all: build

setup:
	@scripts/setup.sh

$(BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython3_EXECUTABLE=$(PYTHON)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(PYTHON) scripts/demo.py

test: build
	$(MAKE) --no-print-directory test-cpp test-qemu test-python test-install test-valgrind test-sanitize fuzz-short

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The C++ tests on emulated older processors: no AVX (the scalar tier must be
# chosen) and AVX2 without AVX-512 (the AVX2 tier must be chosen). A stray
# vector instruction outside its tier shows up here as an illegal instruction.
test-qemu:
	scripts/qemu_tests.sh $(BUILD)/kavo_cpp_tests

test-python:
	$(PYTHON) -m pytest -q tests/python

# pip install of the checkout into a temporary virtual environment, and a
# wheel, both offline with Debian's pip; the installed package then runs a
# layer from outside the checkout.
test-install:
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) scripts/check_install.py

# Memcheck over the C++ tests (it hides AVX-512 from the program, so the
# scalar and AVX2 tiers run under it).
test-valgrind:
	valgrind -q --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite \
	  $(BUILD)/kavo_cpp_tests --gtest_brief=1

# C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# concurrency tests under ThreadSanitizer.
SAN_CMAKE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVO_BUILD_MODULE=OFF -DKAVO_BUILD_BENCH=OFF
test-sanitize: setup
	$(SAN_CMAKE) -B build-asan -DKAVO_SANITIZE=address,undefined >/dev/null
	cmake --build build-asan -j $(JOBS) --target kavo_cpp_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  build-asan/kavo_cpp_tests --gtest_brief=1
	$(SAN_CMAKE) -B build-tsan -DKAVO_SANITIZE=thread >/dev/null
	cmake --build build-tsan -j $(JOBS) --target kavo_cpp_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/kavo_cpp_tests --gtest_brief=1 \
	  --gtest_filter='$(TSAN_FILTER)'
TSAN_FILTER = Concurrency*:InitLut*:TierSelection.*

# libFuzzer targets (clang), each run for FUZZ_SECONDS from its corpus, then
# hostile calls into the Python module, HOSTILE_EXAMPLES per tensor function
# from a fresh seed (HOSTILE_SEED=n repeats a campaign).
FUZZ_SECONDS ?= 300
FUZZ_TARGETS = fuzz_tiers fuzz_block_table
HOSTILE_EXAMPLES ?= 2000
HOSTILE_SEED ?= $(shell date +%s)
.PHONY: fuzz-native fuzz-hostile
fuzz: fuzz-native fuzz-hostile
fuzz-native: setup
	CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKAVO_BUILD_FUZZ=ON -DKAVO_SANITIZE=address,undefined -DKAVO_BUILD_MODULE=OFF \
	  -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus-$$t && \
	  echo "== $$t ($(FUZZ_SECONDS) s)" && \
	  build-fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    build-fuzz/corpus-$$t fuzz/corpus/$$t 2>&1 | \
	    grep -E 'stat::number_of_executed_units|Done|ERROR|crash|deadly' ; \
	  test $${PIPESTATUS[0]} -eq 0 || exit 1; \
	done
fuzz-hostile: build
	KAVO_HOSTILE_EXAMPLES=$(HOSTILE_EXAMPLES) KAVO_HOSTILE_SEED=$(HOSTILE_SEED) \
	  $(PYTHON) -m pytest -q -s tests/python/test_hostile.py
fuzz-short:
	$(MAKE) --no-print-directory fuzz-native FUZZ_SECONDS=60

bench: build
	scripts/bench.sh $(BUILD)

# Every tracked C++ source and header.
format:
	git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD) kavo/*.so
