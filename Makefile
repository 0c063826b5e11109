# The two commands a newcomer needs: `make run` and `make test`.
SHELL := /bin/bash
BUILD := build
JOBS ?= $(shell nproc)

.PHONY: run test build setup clean package

setup:
	@scripts/setup

build: setup
	@cmake --preset dev >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# Starts the local service beside the app on the current display; both end together.
run: build
	@scripts/run-dev

# Every suite in the normal tree, then the sanitizer stages (scripts/sanitizer-tests);
# both run whatever the first gives, and either failing fails the target.
test: build
	@status=0; \
	scripts/test-env -- ctest --test-dir $(BUILD) --output-on-failure --timeout 1200 || status=1; \
	JOBS=$(JOBS) scripts/sanitizer-tests || status=1; \
	exit $$status

# The Debian package, from the release build (only the program and its data are built):
# build-release/package/talvira-desktop_<version>-1_<arch>.deb
package: setup
	@cmake --preset release >/dev/null
	@cmake --build build-release -j$(JOBS) --target talvira-desktop talvira-data
	@cd build-release && cpack -G DEB

clean:
	rm -rf $(BUILD) build-asan build-tsan
