# The two commands that matter: `make run` and `make test`.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
# Tests run side by side: most of their time goes to waiting on servers, processes and
# timers, so three a core keep the cores busy (at most 24 at once).
TEST_JOBS ?= $(shell n=$$(nproc); j=$$(( n * 3 )); echo $$(( j < 24 ? j : 24 )))

.PHONY: all deps configure build run test test-jobs bench screenshots package clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD)

run: build
	./$(BUILD)/kestrune

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# How many tests run at once; the sanitizer run in CI takes the same.
test-jobs:
	@echo $(TEST_JOBS)

bench: build
	@bash scripts/bench.sh $(BUILD)

# Only what the package installs is built.
package: configure
	@cmake --build $(BUILD) --target package_parts
	@cd $(BUILD) && cpack -G DEB

screenshots: build
	@bash scripts/screenshots.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan
