# Thin wrapper over CMake. make: build; make run: start the pair;
# make test: the whole suite. More targets below.
BUILD ?= build
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
MAKEFLAGS += --no-print-directory
configure = cmake -S . -B $(BUILD) --log-level=WARNING $(CMAKE_FLAGS)

all:
	@$(configure)
	@cmake --build $(BUILD) --parallel

# The suite is configured only where GoogleTest was found; without it this
# stops, before building, with one line.
test:
	@$(configure) >/dev/null
	@grep -qx 'QOX_SUITE:INTERNAL=ON' $(BUILD)/CMakeCache.txt || \
	  { echo "make test needs GoogleTest: install libgtest-dev libgmock-dev (apt-get), then make test again" >&2; exit 1; }
	@cmake --build $(BUILD) --parallel
	cd $(BUILD) && ctest --output-on-failure --parallel 4

# Build progress is kept off the terminal the pair is about to use; errors
# and warnings still show.
run:
	@$(configure) >/dev/null
	@cmake --build $(BUILD) --parallel --target qox-alrm qox-ctrl qox-pair >/dev/null
	@$(BUILD)/bin/qox-pair

# The whole suite under ThreadSanitizer, and under Address+UndefinedBehavior.
# Every program a test starts inherits the options: the first report ends it.
test-tsan:
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(MAKE) test BUILD=build-tsan CMAKE_FLAGS="$(CMAKE_FLAGS) -DQOX_SANITIZE=thread"

test-asan:
	ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 verify_asan_link_order=0" \
	UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" $(MAKE) test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DQOX_SANITIZE=address,undefined"

# Randomised scenarios against the real programs: make soak SOAK="--count 50".
soak: all
	$(BUILD)/tests/soak/soak $(SOAK)
	$(BUILD)/tests/launcher_test --gtest_also_run_disabled_tests --gtest_filter='LauncherStartUp.DISABLED_*'

# One-spot faults put into a copy of the sources, each against the tests
# named to catch it (tests/mutants/faults.txt): make mutants MUTANTS="--only NAME".
mutants: all
	$(BUILD)/tests/qox-mutants --source . $(MUTANTS)

# Model-check the thread protocols of both programs, all checks in one go;
# make test runs the same checks, one CTest row each (Model.*).
verify:
	sh model/verify.sh

# Latency, tick accuracy and cost against a bare floor: make bench BENCH="--quick".
bench:
	@cmake -S . -B build-release --log-level=WARNING -DCMAKE_BUILD_TYPE=Release -DQOX_TESTS=OFF $(CMAKE_FLAGS)
	@cmake --build build-release --parallel
	build-release/bench/qox-bench --out $(BUILD)/bench $(BENCH)

# What is installed and packaged is built on its own, optimised, in RELEASE:
# only the programs, the pages and the docs, never the tests or the bench.
RELEASE ?= build-release
release-files:
	@cmake -S . -B $(RELEASE) --log-level=WARNING -DCMAKE_BUILD_TYPE=Release -DQOX_TESTS=OFF $(CMAKE_FLAGS)
	@cmake --build $(RELEASE) --parallel --target qox-installed

install: release-files
	cmake --install $(RELEASE) --prefix $(PREFIX) --strip

uninstall:
	@test -f $(RELEASE)/install_manifest.txt || { echo "nothing installed from $(RELEASE)"; exit 1; }
	xargs rm -f < $(RELEASE)/install_manifest.txt

# cpack strips what it packs (CPACK_STRIP_FILES).
package: release-files
	cd $(RELEASE) && cpack -G DEB

clean:
	rm -rf $(BUILD) build-tsan build-asan build-release

.PHONY: all test run test-tsan test-asan soak mutants verify bench release-files install uninstall package clean
