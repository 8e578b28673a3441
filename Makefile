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

# Each target installs the package sets it needs (scripts/install-deps; its
# --print SET lists one): the program's alone for `make run`, more for the rest.
INSTALL := ./scripts/install-deps
# cmake runs only when the build folder needs it (scripts/configure).
CONFIGURE := ./scripts/configure $(BUILD)
# A build folder made for the program alone needs none of what only the tests,
# the benchmarks or the fuzz targets use; one configured for more stays so.
PROGRAM_ONLY := --new -DLW_TESTS=OFF -DLW_BENCH=OFF -DLW_FUZZ=OFF --
EVERYTHING := -DLW_TESTS=ON -DLW_BENCH=ON -DLW_FUZZ=ON

deps:
	@$(INSTALL) run

# Everything: the program, its tests, the benchmarks and the fuzz targets, with
# what the tests run (the package test and the fuzz targets' short runs among them).
configure:
	@$(INSTALL) test package fuzz
	@$(CONFIGURE) $(EVERYTHING) $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program alone.
program:
	@$(INSTALL) run
	@$(CONFIGURE) $(PROGRAM_ONLY) $(CMAKE_FLAGS)
	@cmake --build $(BUILD) -j $(JOBS) --target lanternwick

# With no X display (a bare server, CI) the host streams its test pattern instead.
run: program
	@./scripts/run-host $(BUILD)

test: build
	@./scripts/run-tests $(BUILD)

bench:
	@$(INSTALL) bench
	@$(CONFIGURE) $(PROGRAM_ONLY) -DLW_BENCH=ON $(CMAKE_FLAGS)
	@cmake --build $(BUILD) -j $(JOBS)
	@./scripts/run-bench $(BUILD)

# The Debian package: $(BUILD)/lanternwick_<version>_<arch>.deb
package:
	@$(INSTALL) package
	@$(CONFIGURE) $(PROGRAM_ONLY) $(CMAKE_FLAGS)
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && cpack -G DEB

# Every fuzz target for FUZZ_SECONDS (a few minutes each), several at a time;
# what they find stays in $(BUILD)/fuzz/work and is replayed by `make test`.
FUZZ_SECONDS ?= 180
fuzz:
	@$(INSTALL) fuzz
	@$(CONFIGURE) $(PROGRAM_ONLY) -DLW_FUZZ=ON $(CMAKE_FLAGS)
	@cmake --build $(BUILD) -j $(JOBS)
	@./scripts/fuzz-all $(BUILD) $(FUZZ_SECONDS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DLW_SANITIZE=ON -DLW_BENCH=OFF"

clean:
	rm -rf $(BUILD) build-asan
