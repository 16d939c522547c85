# The command surface of the project. Every target first installs what it is
# missing, and only what its purpose needs (tools/bootstrap.sh PURPOSE).
#   make demo      the plugin end to end against a local stand-in search service
#                  (builds only the three programs it runs, in build-demo/)
#   make test      bootstrap, configure, build and run every test (WERROR=1: warnings fail the build)
#   make test-sanitize   the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   make test-tsan the concurrency tests under ThreadSanitizer
#   make check-locks   the locking annotations, checked by clang (-Wthread-safety; compiles, builds nothing)
#   make bench     the benchmarks
#   make fuzz      build the fuzz targets with clang and run each for FUZZ_SECONDS
#   make package   the installable plugin folder and zip under dist/ (linux_amd64 and linux_arm64)
#   make arm64     the plugin for linux_arm64, cross-built in build-arm64/
#   make test-package   the package's tests, both platforms (arm64 under emulation)
#   make check-format / format   check / apply the C++ layout (.clang-format)
#   make check-names   the naming convention (.clang-tidy), slow

BUILD ?= build
DEMO_BUILD ?= build-demo
SANITIZE_BUILD ?= build-sanitize
ARM64_BUILD ?= build-arm64
TSAN_BUILD ?= build-tsan
LOCKS_BUILD ?= build-locks
FUZZ_BUILD ?= build-fuzz
# How long `make fuzz` runs each fuzz target, in seconds.
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# WERROR=1 (as .ci/run builds): a warning in our own code fails the build.
WERROR ?= 0
QUARNIX_FLAGS = -DQUARNIX_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)
# The arm64 build: only the plugin and its launcher (the two targets the
# package takes), with Debian's cross compiler against a sysroot of Debian's
# arm64 packages.
ARM64_FLAGS = --toolchain cmake/aarch64-linux-gnu.cmake -DQUARNIX_SYSROOT=$(ARM64_BUILD)/sysroot \
  -DQUARNIX_BUILD_TOOLS=OFF -DQUARNIX_BUILD_TESTS=OFF -DQUARNIX_BUILD_BENCHMARKS=OFF -DQUARNIX_BUILD_FRONTEND=OFF

# Let ccache share results between clones in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

# What tools/bootstrap.sh installs before configuring $(BUILD); the targets
# that run more than the build name their purpose (GNU make hands a target's
# value down to its prerequisites).
PURPOSE = build

.PHONY: all bootstrap configure build test test-sanitize test-tsan check-locks fuzz bench demo arm64 package test-package clean format check-format check-names

all: build

bootstrap:
	@bash tools/bootstrap.sh $(PURPOSE)

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja $(QUARNIX_FLAGS) $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: PURPOSE = test
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-sanitize: PURPOSE = test
test-sanitize: bootstrap
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DQUARNIX_SANITIZE=ON -DQUARNIX_BUILD_FRONTEND=OFF -DQUARNIX_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug '-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1' $(QUARNIX_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# Only the tests listed in QUARNIX_TSAN_TESTS (CMakeLists.txt) are built and run.
# tools/tsan.supp lists the third-party code whose reports are not ours, with why.
# The tests of TSAN_SKIP drive an in-process gRPC server through whole calls
# (the services, or the fake trace collector the exporter sends to):
# Debian's gRPC is not built with ThreadSanitizer, and its hand-overs between
# its own threads (of its call objects, and of the messages it serialises on
# a thread of its own) show as races. They run under AddressSanitizer
# (make test-sanitize) and in the soak instead.
TSAN_SKIP = ^((DataService|Dispatch|DiagnosticsService|ConversionService|Server|Reporting|Metrics|DatasourceEndToEnd|OtlpExporter|TracingShutdown)\.|StdioRelay\.EachChunkGoesToOneCall$$)
test-tsan: PURPOSE = test
test-tsan: bootstrap
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DQUARNIX_TSAN=ON -DQUARNIX_BUILD_FRONTEND=OFF -DQUARNIX_BUILD_BENCHMARKS=OFF \
	  -DCMAKE_BUILD_TYPE=Debug '-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1' $(QUARNIX_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$(CURDIR)/tools/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -E '$(TSAN_SKIP)'

# Clang's thread-safety analysis of our code, compile-only, in its own build directory.
check-locks: PURPOSE = locks
check-locks: bootstrap
	bash tools/check-locks.sh $(LOCKS_BUILD) $(JOBS) $(QUARNIX_FLAGS) $(CMAKE_FLAGS)

# The fuzz targets under fuzz/, built with clang (libFuzzer, ASan, UBSan) in
# their own build directory, then each run for FUZZ_SECONDS from its seed corpus.
fuzz: PURPOSE = fuzz
fuzz: bootstrap
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUARNIX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNIX_BUILD_TESTS=OFF -DQUARNIX_BUILD_BENCHMARKS=OFF \
	  -DQUARNIX_BUILD_FRONTEND=OFF $(QUARNIX_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	bash tools/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	bash tools/run-bench.sh $(BUILD)

# Set-up, a build of only the three programs the demo runs, then the demo.
demo:
	@bash tools/demo.sh --build $(DEMO_BUILD)

arm64:
	@bash tools/bootstrap.sh arm64
	@bash tools/arm64-sysroot.sh $(ARM64_BUILD)/sysroot
	@cmake -S . -B $(ARM64_BUILD) -G Ninja $(ARM64_FLAGS) $(QUARNIX_FLAGS) >/dev/null
	cmake --build $(ARM64_BUILD) -j $(JOBS) --target gpx_quarnix-datasource quarnix-launcher

package: build arm64
	bash tools/package.sh $(BUILD) dist $(ARM64_BUILD)

# The package tests of make test again, on the package with both platforms.
test-package: PURPOSE = test
test-package: build arm64
	@bash tools/arm64-emulation.sh
	cd $(BUILD) && QUARNIX_PACKAGE_PLATFORM_BUILDS=$(abspath $(ARM64_BUILD)) \
	  ctest -L package --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD) $(DEMO_BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(LOCKS_BUILD) $(FUZZ_BUILD) $(ARM64_BUILD) dist

# The C++ layout of .clang-format: check it (as CI does) or apply it.
check-format: PURPOSE = format
check-format: bootstrap
	bash tools/check-format.sh

format: PURPOSE = format
format: bootstrap
	bash tools/check-format.sh --fix

# The naming convention of .clang-tidy, over every file of the build (slow).
check-names: PURPOSE = names
check-names: configure
	run-clang-tidy-14 -p $(BUILD) -quiet -j $(JOBS) '^$(CURDIR)/(base|bench|diagnostics|frames|host|pkg|tests|tools)/' 2>/dev/null \
	  | grep -E 'warning:' && exit 1 || echo "check-names: all names in the convention"
