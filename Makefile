# One-command set-up on a fresh Debian 12 machine: `make run`, `make test`.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# ccache shares its results between clones in other folders (CI builds a fresh one).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

ifeq ($(CI),true)
CMAKE_FLAGS += -DLW_WERROR=ON
endif

.PHONY: deps configure build program run test bench fuzz sanitize package clean

deps:
	@./scripts/install-deps

# CMake's own progress lines are left out; its warnings are not.
configure: deps
	@echo "make: configuring $(BUILD)/ with cmake (the first time takes a minute)"
	@cmake -S . -B $(BUILD) -G Ninja --log-level=NOTICE $(CMAKE_FLAGS)

# Everything: the program, its tests, the benchmarks and the fuzz targets.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program alone.
program: configure
	@cmake --build $(BUILD) -j $(JOBS) --target lanternwick

# With no X display (a bare server, CI) the host streams its test pattern instead.
run: program
	@if [ -z "$$DISPLAY" ]; then echo "make run: no DISPLAY, streaming the test pattern"; fi
	@if [ -z "$$DISPLAY" ]; then OSTRANE_TEST_PATTERN=1 ./$(BUILD)/lanternwick host; else ./$(BUILD)/lanternwick host; fi

test: build
	@./scripts/run-tests $(BUILD)

bench: build
	@./scripts/run-bench $(BUILD)

# The Debian package: $(BUILD)/lanternwick_<version>_<arch>.deb
package: build
	@cd $(BUILD) && cpack -G DEB

# Every fuzz target for FUZZ_SECONDS (a few minutes each), several at a time;
# what they find stays in $(BUILD)/fuzz/work and is replayed by `make test`.
FUZZ_SECONDS ?= 180
fuzz: build
	@./scripts/fuzz-all $(BUILD) $(FUZZ_SECONDS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DLW_SANITIZE=ON -DLW_BENCH=OFF"

clean:
	rm -rf $(BUILD) build-asan
