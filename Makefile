# Thin driver over CMake. `make demo` builds and runs the demonstration;
# `make test` builds and runs the test suite. Both install missing packages first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build demo test test-asan test-tsan bench fuzz clean

deps:
	@scripts/deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target functions
	@$(BUILD)/_example/functions/functions

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan \
	  CMAKE_FLAGS="-DSQLBRIDGE_SANITIZE=address,undefined -DSQLBRIDGE_BENCH=OFF"

# The tests that use threads, under ThreadSanitizer.
test-tsan:
	@scripts/test-tsan

# Benchmarks: the library against the raw engine, with their ratios.
bench:
	@scripts/bench

# Instructions per row under callgrind, the library beside the raw engine.
.PHONY: bench-ir
bench-ir:
	@scripts/bench-ir

# libFuzzer targets (clang), each for FUZZ_SECONDS (default 60).
fuzz:
	@scripts/fuzz

clean:
	rm -rf build build-asan build-tsan build-fuzz
