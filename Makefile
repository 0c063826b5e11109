# The two commands a newcomer needs: `make run` and `make test`.
SHELL := /bin/bash
BUILD := build
JOBS ?= $(shell nproc)

.PHONY: run test build setup clean

setup:
	@scripts/setup

build: setup
	@cmake --preset dev >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# Starts the local service beside the app on the current display; both end together.
run: build
	@scripts/run-dev

# The normal tree's suites, then the sanitizer stages (scripts/sanitizer-tests).
test: build
	@scripts/test-env -- ctest --test-dir $(BUILD) --output-on-failure --timeout 1200
	@JOBS=$(JOBS) scripts/sanitizer-tests

clean:
	rm -rf $(BUILD) build-asan build-tsan
