# The launcher's commands. `make test` and `make run` install what is missing first.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' '*.cc' '*.hpp' 2>/dev/null)

.PHONY: all deps configure build test test-core check-sanitize format format-check run package clean

all: build

deps:
	@bash tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-core: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every suite: the core and shell suites (ctest), then the others as they are added.
test: test-core

check-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DLAUNCHER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

run: build
	@echo "make run opens the launcher window once the desktop shell lands."

# The Debian package, built by CPack into $(BUILD)/.
package: build
	cd $(BUILD) && cpack -G DEB
	@ls -l $(BUILD)/quillan-launcher_*_amd64.deb

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
