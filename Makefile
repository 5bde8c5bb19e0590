# The two commands that matter: `make run` and `make test`.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
# Tests run side by side: much of their time goes to waiting on servers, processes and timers.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 1 )))

.PHONY: all deps configure build run test bench screenshots package clean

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
