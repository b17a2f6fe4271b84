# tessalume: `make run` builds the program and runs the quick start, `make test` builds everything (the
# tests too) and runs every test.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure program build run test test-release test-asan bench clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

# The program alone (app/tessalume and the libraries it links): what the quick start runs.
program: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tessalume

# Everything: the program, the tests, the test plugins and the benchmarks.
build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The quick start: the built-in plugins, then a 2-D grain growth run whose snapshots land in
# output/grain_growth/ (open them in a VTK viewer such as ParaView). It builds only the program.
run: program
	./$(BUILD_DIR)/app/tessalume --config examples/quickstart.toml
	./$(BUILD_DIR)/app/tessalume --config examples/grain_growth.toml

# Every test runs twice: on the Release build and on a Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: test-release test-asan

test-release: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALUME_SANITIZE=ON -DTESSALUME_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

bench: build
	bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
