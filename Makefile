# One-command set-up on a fresh Debian 12 machine: `make run`, `make test`.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

ifeq ($(CI),true)
CMAKE_FLAGS += -DLW_WERROR=ON
endif

.PHONY: deps configure build run test bench sanitize package clean

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# With no X display (a bare server, CI) the host streams its test pattern instead.
run: build
	@if [ -z "$$DISPLAY" ]; then echo "make run: no DISPLAY, streaming the test pattern"; fi
	@if [ -z "$$DISPLAY" ]; then OSTRANE_TEST_PATTERN=1 ./$(BUILD)/lanternwick host; else ./$(BUILD)/lanternwick host; fi

test: build
	@./scripts/run-tests $(BUILD)

bench: build
	@./scripts/run-bench $(BUILD)

# The Debian package: $(BUILD)/lanternwick_<version>_<arch>.deb
package: build
	@cd $(BUILD) && cpack -G DEB

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DLW_SANITIZE=ON -DLW_BENCH=OFF"

clean:
	rm -rf $(BUILD) build-asan
