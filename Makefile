# The command surface of the project. Every target installs what is missing first.
#   make demo      the plugin end to end against a local stand-in search service
#   make test      bootstrap, configure, build and run every test (WERROR=1: warnings fail the build)
#   make test-sanitize   the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   make bench     the benchmarks
#   make fuzz      build the fuzz targets with clang and run each for FUZZ_SECONDS
#   make package   the installable plugin folder and zip under dist/
#   make check-format / format   check / apply the C++ layout (.clang-format)
#   make check-names   the naming convention (.clang-tidy), slow

BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
# How long `make fuzz` runs each fuzz target, in seconds.
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# WERROR=1 (as .ci/run builds): a warning in our own code fails the build.
WERROR ?= 0
QUARNIX_FLAGS = -DQUARNIX_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)

# Let ccache share results between clones in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all bootstrap configure build test test-sanitize fuzz bench demo package clean format check-format check-names

all: build

bootstrap:
	@bash tools/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja $(QUARNIX_FLAGS) $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-sanitize: bootstrap
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DQUARNIX_SANITIZE=ON -DQUARNIX_BUILD_FRONTEND=OFF -DCMAKE_BUILD_TYPE=Debug '-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1' $(QUARNIX_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# The fuzz targets under fuzz/, built with clang (libFuzzer, ASan, UBSan) in
# their own build directory, then each run for FUZZ_SECONDS from its seed corpus.
fuzz: bootstrap
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUARNIX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNIX_BUILD_TESTS=OFF -DQUARNIX_BUILD_BENCHMARKS=OFF \
	  -DQUARNIX_BUILD_FRONTEND=OFF $(QUARNIX_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	bash tools/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	bash tools/run-bench.sh $(BUILD)

demo: build
	bash tools/demo.sh $(BUILD)

package: build
	bash tools/package.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) dist

# The C++ layout of .clang-format: check it (as CI does) or apply it.
check-format: bootstrap
	bash tools/check-format.sh

format: bootstrap
	bash tools/check-format.sh --fix

# The naming convention of .clang-tidy, over every file of the build (slow).
check-names: configure
	run-clang-tidy-14 -p $(BUILD) -quiet -j $(JOBS) '^$(CURDIR)/(base|bench|diagnostics|frames|host|pkg|tests|tools)/' 2>/dev/null \
	  | grep -E 'warning:' && exit 1 || echo "check-names: all names in the convention"
