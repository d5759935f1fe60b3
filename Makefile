# Thin driver over CMake. `make demo` builds and runs the demonstration;
# `make test` builds everything and runs the test suite. Each first installs
# the Debian packages it needs that are missing (or, without root, prints
# the apt-get line to run).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# On a terminal ninja keeps its progress on one line; in a log it prints only
# what the compiler says.
BUILD_CMD = if [ -t 1 ]; then cmake --build $(BUILD) -j $(JOBS) $(1); \
            else cmake --build $(BUILD) -j $(JOBS) $(1) -- --quiet; fi

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WARNINGS) $(CMAKE_FLAGS) >/dev/null

# The suite is built with warnings as errors; the demonstration is not, so
# that a newer compiler's new warning cannot stop a user's first run.
WARNINGS = -DSQLBRIDGE_WERROR=OFF
test build: WARNINGS = -DSQLBRIDGE_WERROR=ON

.PHONY: deps configure build demo test test-asan test-tsan test-clang lint bench fuzz clean

deps:
	@scripts/deps test

# Without GoogleTest the configuration still succeeds (the demonstration
# needs none); the test suite then holds one failing test that says why.
configure:
	@$(CONFIGURE)

build:
	@scripts/deps test
	@$(CONFIGURE)
	@$(call BUILD_CMD,)

demo:
	@scripts/deps demo
	@$(CONFIGURE)
	@$(call BUILD_CMD,--target functions)
	@$(BUILD)/_example/functions/functions

test: build
	@scripts/run-tests $(BUILD) $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan \
	  CMAKE_FLAGS="-DSQLBRIDGE_SANITIZE=address,undefined -DSQLBRIDGE_BENCH=OFF"

# The same suite built with clang 16 (warnings as errors, as always for test).
test-clang:
	@scripts/deps clang-16
	@$(MAKE) --no-print-directory test BUILD=build-clang \
	  CMAKE_FLAGS="-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DSQLBRIDGE_BENCH=OFF"

# clang-format and clang-tidy over the tree; any finding fails.
lint:
	@scripts/lint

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

# Compile time of a consumer's translation unit, beside the same program with
# SQLiteCpp (COMPILE_TIME_FLAGS=--detail: where the time goes).
.PHONY: compile-time
compile-time:
	@scripts/deps demo clang-16
	@scripts/compile-time $(COMPILE_TIME_FLAGS)

# libFuzzer targets (clang), each for FUZZ_SECONDS (default 60).
fuzz:
	@scripts/fuzz

clean:
	rm -rf build build-asan build-tsan build-clang build-lint build-fuzz build-bench build-compile-time
