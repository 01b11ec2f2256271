# Front door: `make test` and `make demo` install what is missing, build and run.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
SANITIZE ?= 0
CMAKE_FLAGS ?=
# `make bench`: arguments for every benchmark program (CI: BENCH_ARGS=--benchmark_min_time=0.01,
# and TARNVELDO_BENCH_FINDINGS=5000 for a short saved-scan conversion instead of 100,000 findings).
BENCH_ARGS ?=

ifeq ($(SANITIZE),1)
  BUILD_DIR := build-sanitize
  CMAKE_FLAGS += -DTARNVELDO_SANITIZE=ON
endif

FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test demo bench bench-build fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Scans a seeded local AWS emulator and writes every output into ./demo-output/. Builds the
# tarnveldo executable only (its CMake target is tarnveldo-cli), not the tests.
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnveldo-cli
	@scripts/demo --bin $(BUILD_DIR)/bin/tarnveldo

# The benchmarks, built in build/ in the Release configuration (-O3; the default, set again here
# in case build/ was configured otherwise) beside the tests, and run one after another.
bench-build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNVELDO_BENCH=ON >/dev/null
	@cmake --build build -j $(JOBS) --target benchmarks

bench: bench-build
	@for b in build/bench/bench_*; do \
	  if [ -f "$$b" ] && [ -x "$$b" ]; then echo "== $$b" && "$$b" $(BENCH_ARGS) || exit 1; fi; \
	done

# Builds the fuzz harnesses with clang's libFuzzer under ASan and UBSan (installing clang when it
# is missing) and runs each for FUZZ_SECONDS (default 60), starting from its seed corpus in
# fuzz/corpus/; new inputs it finds are kept in build-fuzz/corpus/. Not part of `make test`,
# which only replays the seed corpora.
fuzz:
	@scripts/install-deps --fuzz
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTARNVELDO_FUZZ=ON -DTARNVELDO_TESTS=OFF \
	       -DTARNVELDO_WERROR=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@for harness in build-fuzz/fuzz/*_fuzz; do \
	  name=$$(basename $$harness _fuzz); mkdir -p build-fuzz/corpus/$$name; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  $$harness -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -timeout=10 -rss_limit_mb=4096 \
	            -artifact_prefix=build-fuzz/ build-fuzz/corpus/$$name fuzz/corpus/$$name || exit 1; \
	done

clean:
	rm -rf build build-sanitize build-fuzz
