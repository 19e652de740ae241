# Thin wrapper over CMake. `make run` builds and runs the program,
# `make demo` runs it against a local HTTPS server instead (no network
# needed, root for the namespaces), `make test` builds and runs every test,
# `make bench` the benchmarks.
JOBS ?= $(shell nproc)
BUILD ?= build
# WERROR=ON treats compiler warnings as errors (CI does).
WERROR ?= OFF

.PHONY: run demo build test test-sanitize bench fuzz format check-format clean

build:
	tools/deps.sh run
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSCRAP_TESTS=OFF -DSCRAP_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS) --target program

run: build
	./$(BUILD)/scrap

demo:
	@JOBS=$(JOBS) tools/demo.sh $(BUILD)

test:
	tools/deps.sh test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSCRAP_TESTS=ON -DSCRAP_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	tools/deps.sh test
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DSCRAP_SANITIZE=ON -DSCRAP_TESTS=ON -DSCRAP_WERROR=$(WERROR)
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure --no-tests=error -j $(JOBS) -LE e2e

bench:
	tools/deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSCRAP_BENCH=ON -DSCRAP_WERROR=$(WERROR)
	cmake --build build-bench -j $(JOBS)
	bench/run.sh build-bench

# The fuzz targets for FUZZ_SECONDS each (libFuzzer, clang).
FUZZ_SECONDS ?= 60
fuzz:
	tools/deps.sh fuzz
	fuzz/run.sh $(FUZZ_SECONDS)

# The layout of the C++ sources (.clang-format): apply it, or check it as CI does.
format:
	tools/deps.sh format
	tools/format.sh

check-format:
	tools/deps.sh format
	tools/format.sh --check

clean:
	rm -rf $(BUILD) build-sanitize build-bench build-fuzz build-demo
