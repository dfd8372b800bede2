# Thin wrapper over CMake. make: build; make run: start the pair;
# make test: the whole suite. More targets below.
BUILD ?= build
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
MAKEFLAGS += --no-print-directory
configure = cmake -S . -B $(BUILD) --log-level=WARNING $(CMAKE_FLAGS)
# Build jobs and test jobs alike: CMAKE_BUILD_PARALLEL_LEVEL when it is set,
# else one per core this make may run on (nproc follows taskset), so that a
# small machine is never given more compilers than it has cores.
JOBS := $(or $(CMAKE_BUILD_PARALLEL_LEVEL),$(shell nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2))
build = cmake --build $(1) --parallel $(JOBS)

all:
	@$(configure)
	@$(call build,$(BUILD))

# The suite is configured only where GoogleTest was found; without it this
# stops, before building, with one line. CTest says nothing of a skipped
# test but its name: each one is listed after the run with its reason.
test:
	@$(configure) >/dev/null
	@grep -qx 'QOX_SUITE:INTERNAL=ON' $(BUILD)/CMakeCache.txt || \
	  { echo "make test needs GoogleTest: install libgtest-dev libgmock-dev (apt-get), then make test again" >&2; exit 1; }
	@$(call build,$(BUILD))
	cd $(BUILD) && { ctest --output-on-failure --parallel $(JOBS) --output-junit Testing/results.xml; status=$$?; \
	  cmake -P $(CURDIR)/cmake/skipped.cmake Testing/results.xml; exit $$status; }

# Build progress is kept off the terminal the pair is about to use; errors
# and warnings still show.
run:
	@$(configure) >/dev/null
	@$(call build,$(BUILD)) --target qox-alrm qox-ctrl qox-pair >/dev/null
	@$(BUILD)/bin/qox-pair

# The whole suite under ThreadSanitizer, and under Address+UndefinedBehavior.
# Every program a test starts inherits the options: the first report ends it.
# The cases that build the project themselves (make install, make package, a
# build without GoogleTest) check what those builds make and ship, which a
# sanitizer does not change: make test runs them, these runs leave them out.
sanitized = @echo "left out under the sanitizer, run by make test: MakeInstall.*, MakePackage.*, MakeWithoutGoogleTest.*"

test-tsan:
	$(sanitized)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(MAKE) test BUILD=build-tsan CMAKE_FLAGS="$(CMAKE_FLAGS) -DQOX_SANITIZE=thread"

test-asan:
	$(sanitized)
	ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 verify_asan_link_order=0" \
	UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" $(MAKE) test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DQOX_SANITIZE=address,undefined"

# Randomised scenarios against the real programs: make soak SOAK="--count 50".
soak: all
	$(BUILD)/tests/soak/soak $(SOAK)
	$(BUILD)/tests/launcher_test --gtest_also_run_disabled_tests --gtest_filter='LauncherStartUp.DISABLED_*'

# One-spot faults put into a copy of the sources, each against the tests
# named to catch it (tests/mutants/faults.txt): make mutants MUTANTS="--only NAME".
mutants: all
	$(BUILD)/tests/qox-mutants --source . --jobs $(JOBS) $(MUTANTS)

# The black-box cases against other programs: make conform ALRM=PATH CTRL=PATH
# (either may be left out: the build's own stands in). Builds only the suite.
conform:
	@$(configure) >/dev/null
	@grep -qx 'QOX_SUITE:INTERNAL=ON' $(BUILD)/CMakeCache.txt || \
	  { echo "make conform needs GoogleTest: install libgtest-dev libgmock-dev (apt-get), then make conform again" >&2; exit 1; }
	@$(call build,$(BUILD)) --target qox-conform-suite
	$(BUILD)/tests/qox-conform --tests $(BUILD)/tests --out $(BUILD)/conform $(if $(ALRM),--alrm "$(ALRM)") $(if $(CTRL),--ctrl "$(CTRL)") $(CONFORM)

# Model-check the thread protocols of both programs, all checks in one go;
# make test runs the same checks, one CTest row each (Model.*).
verify:
	sh model/verify.sh

# Latency, tick accuracy and cost against a bare floor: make bench BENCH="--quick".
# Built as the release is, hardening included, in the release folder.
bench:
	@$(configure_release)
	@$(call build,$(RELEASE))
	$(RELEASE)/bench/qox-bench --out $(BUILD)/bench --calibrations $(CURDIR)/bench/calibrations $(BENCH)

# What is installed and packaged is built on its own, optimised and hardened
# as the distribution builds its packages, in RELEASE: only the programs, the
# pages and the docs, never the tests or the bench.
RELEASE ?= build-release
configure_release = cmake -S . -B $(RELEASE) --log-level=WARNING -DCMAKE_BUILD_TYPE=Release -DQOX_TESTS=OFF -DQOX_HARDEN=ON $(CMAKE_FLAGS)
release-files:
	@$(configure_release)
	@$(call build,$(RELEASE)) --target qox-installed

install: release-files
	cmake --install $(RELEASE) --prefix $(PREFIX) --strip

uninstall:
	@test -f $(RELEASE)/install_manifest.txt || { echo "nothing installed from $(RELEASE)"; exit 1; }
	xargs rm -f < $(RELEASE)/install_manifest.txt

# cpack strips what it packs (CPACK_STRIP_FILES).
package: release-files
	cd $(RELEASE) && cpack -G DEB

clean:
	rm -rf $(BUILD) build-tsan build-asan $(RELEASE)

.PHONY: all test run test-tsan test-asan soak mutants conform verify bench release-files install uninstall package clean
