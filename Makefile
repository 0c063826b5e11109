# The two commands a newcomer needs: `make run` and `make test`.
SHELL := /bin/bash
BUILD := build
JOBS ?= $(shell nproc)

.PHONY: run test lint tidy build bench setup clean package

setup:
	@scripts/setup

# The programs (the app, its small remote-control sender, the local service) and the pages the
# app embeds, nothing else: the suites are built by `make test` (in its own trees) and the
# benchmarks by `make bench`.
build: setup
	@cmake --preset dev >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target talvira-desktop talvira-desktop-remote talvira-local-service

# Starts the local service beside the app on the current display; both end together.
run: build
	@scripts/run-dev

# The benchmarks of bench/ and the programs they measure, optimised, in build-bench (the dev
# build's options with RelWithDebInfo; bench/README.md says how to run each).
bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build build-bench -j$(JOBS) --target benchmarks talvira-desktop talvira-desktop-remote talvira-local-service

# The style checks (scripts/lint: shellcheck, flake8, the pages' type check, the source
# folders' layers), in seconds and before any build.
lint: setup
	@scripts/lint

# clang-tidy on every C++ file (scripts/tidy, as .clang-tidy says): minutes, so apart from
# `lint` and `test`.
tidy: setup
	@JOBS=$(JOBS) scripts/tidy

# The style checks, then every suite, in the address- and thread-sanitizer trees
# (scripts/sanitizer-tests); the plain tree is what `make run` builds.
test: lint
	@JOBS=$(JOBS) scripts/sanitizer-tests

# The Debian packages, from the release build (only the programs and their data are built):
# build-release/package/talvira-desktop_<version>-1_<arch>.deb and
# build-release/package/talvira-local-service_<version>-1_<arch>.deb
package: setup
	@cmake --preset release >/dev/null
	@cmake --build build-release -j$(JOBS) --target talvira-desktop talvira-desktop-remote talvira-local-service talvira-data
	@cd build-release && cpack -G DEB

clean:
	rm -rf $(BUILD) build-asan build-tsan build-bench
