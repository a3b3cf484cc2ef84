# The launcher's commands. `make test` and `make run` install what is missing first.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 300
FUZZ_CC    ?= clang-19
FUZZ_CXX   ?= clang++-19
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' '*.cc' '*.hpp' 2>/dev/null)

.PHONY: all deps configure build test test-core test-e2e check-sanitize format format-check run package clean

all: build

deps:
	@bash tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-core: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The launcher window under a private Xvfb display, driven through WebKitWebDriver.
test-e2e: build
	/usr/bin/python3 tests/e2e/run_e2e.py $(BUILD)

# Every suite: the core and shell suites (ctest), then the others as they are added.
test: test-core test-e2e

# The sanitizer build also trusts the test root of tests/fixtures/tls (never a shipped build).
check-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DLAUNCHER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DLAUNCHER_EXTRA_CA_FILE=$(CURDIR)/tests/fixtures/tls/ca.pem $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# `make fuzz-NAME` builds the libFuzzer target fuzz_NAME (fuzz/CMakeLists.txt) with clang and
# runs it for FUZZ_TIME seconds on the seeds in fuzz/corpus/NAME (when there are any); new
# inputs go to $(FUZZ_BUILD)/corpus/NAME.
fuzz-%: deps
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -G Ninja -DLAUNCHER_FUZZ=ON \
	  -DLAUNCHER_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_$*
	mkdir -p $(FUZZ_BUILD)/corpus/$*
	$(FUZZ_BUILD)/fuzz/fuzz_$* -max_total_time=$(FUZZ_TIME) -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/ $(if $(wildcard fuzz/$*.dict),-dict=fuzz/$*.dict) \
	  $(FUZZ_BUILD)/corpus/$* $(wildcard fuzz/corpus/$*)

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

# The launcher against the sample content server (screenshot under Xvfb when there is no display).
run: deps
	JOBS=$(JOBS) bash tools/run_launcher.sh

# The Debian package, built by CPack into $(BUILD)/.
package: build
	cd $(BUILD) && cpack -G DEB
	@ls -l $(BUILD)/quillan-launcher_*_amd64.deb

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
