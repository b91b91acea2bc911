# Two commands for a fresh Debian 12 machine:
#   make run   installs what is missing, builds and starts Fenro
#   make test  the same set-up, builds and runs every test
# `make bench` runs the benchmark programs.
JOBS ?= $(shell nproc)
BUILD ?= build
TSAN_BUILD ?= build/tsan
ASAN_BUILD ?= build/asan
CMAKE_ARGS ?=
# ON: the tests and benchmarks are built too, and the set-up installs the
# test rig (test framework, X server, audio server, browser, ...). `make run`
# builds only the program, so a user who only dictates gets none of that.
TESTS ?= ON

.PHONY: all setup build run test test-tsan test-asan bench clean

all: build

setup:
	@scripts/setup.sh $(if $(filter ON,$(TESTS)),--test,)
	@FENRO_JOBS=$(JOBS) scripts/build-engine.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DFENRO_ENGINE_PREFIX=$(CURDIR)/build/engine/install -DFENRO_BUILD_TESTS=$(TESTS) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: TESTS = OFF
run: build
	$(BUILD)/stage/bin/fenro

# The program's tests, then the sanitizer runs below; the sanitizer trees
# build at low priority while the program's tests run (scripts/run-tests.sh).
test: build
	@scripts/run-tests.sh $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD) $(CURDIR)/build/engine/install $(JOBS) $(CMAKE_ARGS)

# The threaded tests once more, built with ThreadSanitizer.
test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DFENRO_TSAN=ON -DFENRO_ENGINE_PREFIX=$(CURDIR)/build/engine/install >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir $(TSAN_BUILD) -L threaded --output-on-failure -j $(JOBS) --timeout 600

# The tests that open no window once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the page tests, run by node, are left out);
# leaks of system libraries are listed, with their reasons, in
# scripts/lsan.supp.
test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DFENRO_ASAN=ON -DFENRO_ENGINE_PREFIX=$(CURDIR)/build/engine/install $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 detect_stack_use_after_return=0" \
	 LSAN_OPTIONS="suppressions=$(CURDIR)/scripts/lsan.supp print_suppressions=0" \
	 UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
	 ctest --test-dir $(ASAN_BUILD) -E "^ui_" --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)/CMakeCache.txt $(BUILD)/stage $(TSAN_BUILD) $(ASAN_BUILD)
