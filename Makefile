# The launcher's commands. `make test` and `make run` install what is missing first.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 300
FUZZ_CC    ?= clang-19
FUZZ_CXX   ?= clang++-19
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
E2E_BUILD  ?= build-e2e
RUN_BUILD  ?= build-run
PKG_BUILD  ?= build-package
# Whether the package's Release build also builds the test suites and the benchmarks (CI does,
# to keep every build type building; a packager needs only the launcher).
PKG_TESTS  ?= OFF
FRONTEND_DIST = $(CURDIR)/frontend/dist

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' '*.cc' '*.hpp' 2>/dev/null)

.PHONY: all deps frontend configure build test test-core test-frontend test-e2e check-sanitize format format-check run package bench clean

all: build

deps:
	@bash tools/install-deps.sh

# The web front end (frontend/dist), embedded by the build as the launcher's asset table. It is
# built again when one of its sources changed, the node modules when package-lock.json did.
FRONTEND_SOURCES = $(shell find frontend/src frontend/public frontend/scripts -type f \
  -not -name window_bg.png 2>/dev/null) $(wildcard frontend/*.json frontend/*.ts frontend/*.html)

frontend: frontend/dist/index.html

frontend/dist/index.html: frontend/node_modules/.installed $(FRONTEND_SOURCES)
	cd frontend && npm run build

frontend/node_modules/.installed: frontend/package-lock.json
	cd frontend && npm ci --no-audit --no-fund
	touch $@

configure: deps frontend
	cmake -S . -B $(BUILD) -G Ninja -DLAUNCHER_FRONTEND_DIST=$(FRONTEND_DIST) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-core: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The front end's state models and components against a fake page-side shell (Vitest).
test-frontend: frontend
	cd frontend && npm test

# The launcher window under a private Xvfb display, driven through WebKitWebDriver. These checks
# of the shell run against the minimal page of app/page, so they get a build of their own; one
# extra executable of that build embeds the real front end for a player's flows. That build
# trusts the test CA, and its launcher update endpoint is the suite's HTTPS server on
# 127.0.0.1 (a port of the build directory's own) with a key pair made for the build.
E2E_UPDATER_KEY  = $(E2E_BUILD)/updater-key/launcher
E2E_UPDATER_PORT = $(shell /usr/bin/python3 -c 'import hashlib, os, sys; \
  print(20000 + (int(hashlib.md5(os.path.abspath(sys.argv[1]).encode()).hexdigest()[:4], 16) \
  + 6000) % 12000)' $(E2E_BUILD))

$(E2E_UPDATER_KEY).pub: | deps
	mkdir -p $(dir $@)
	minisign -G -W -q -p $@ -s $(E2E_UPDATER_KEY).key

test-e2e: deps frontend $(E2E_UPDATER_KEY).pub
	cmake -S . -B $(E2E_BUILD) -G Ninja -DLAUNCHER_FRONTEND_DIST=$(CURDIR)/app/page \
	  -DLAUNCHER_E2E_FRONTEND_DIST=$(FRONTEND_DIST) \
	  -DLAUNCHER_EXTRA_CA_FILE=$(CURDIR)/tests/fixtures/tls/ca.pem \
	  "-DLAUNCHER_UPDATER_ENDPOINT=https://127.0.0.1:$(E2E_UPDATER_PORT)/launcher/{{target}}/latest/latest.json" \
	  -DLAUNCHER_UPDATER_PUBKEY=$$(base64 -w0 $(E2E_UPDATER_KEY).pub) $(CMAKE_ARGS)
	cmake --build $(E2E_BUILD) -j $(JOBS) --target launcher launcher_bad_config \
	  launcher_sample_config launcher_sample_frontend
	/usr/bin/python3 tests/e2e/run_e2e.py $(E2E_BUILD)

# Every suite: the core and shell suites (ctest), then the others as they are added.
test: test-core test-frontend test-e2e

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
run: deps frontend
	RUN_BUILD=$(RUN_BUILD) JOBS=$(JOBS) bash tools/run_launcher.sh

# Every benchmark against its reference, on all cores and on two, as one table (bench/run.py;
# BENCH_ARGS, for example `--only http,scan --runs 7`). Not part of `make test` or CI.
BENCH_ARGS ?=
bench: build
	@bash tools/install-deps.sh bench
	/usr/bin/python3 bench/run.py --build $(BUILD) $(BENCH_ARGS)

# The Debian package from a Release build with the real front end, stripped, built by CPack
# into $(PKG_BUILD)/.
# tools/check_package.sh checks it, with lintian and hardening-check.
package: deps frontend
	@bash tools/install-deps.sh package
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DLAUNCHER_BUILD_TESTS=$(PKG_TESTS) -DLAUNCHER_FRONTEND_DIST=$(FRONTEND_DIST) $(CMAKE_ARGS)
	cmake --build $(PKG_BUILD) -j $(JOBS)
	cd $(PKG_BUILD) && cpack -G DEB
	@ls -l $(PKG_BUILD)/quillan-launcher_*_amd64.deb

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(E2E_BUILD) $(PKG_BUILD) $(RUN_BUILD) frontend/dist \
	  frontend/src/assets/window_bg.png
