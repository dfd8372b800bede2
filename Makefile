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

test: all
	cd $(BUILD) && ctest --output-on-failure --parallel 4

# Build progress is kept off the terminal the pair is about to use; errors
# and warnings still show.
run:
	@$(configure) >/dev/null
	@cmake --build $(BUILD) --parallel --target qox-alrm qox-ctrl >/dev/null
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

# One-spot faults put into a copy of the sources, each against the tests
# named to catch it (tests/mutants/faults.txt): make mutants MUTANTS="--only NAME".
mutants: all
	$(BUILD)/tests/qox-mutants --source . $(MUTANTS)

# Model-check the thread protocols of both programs.
verify:
	sh model/verify.sh

# Latency, tick accuracy and cost against a bare floor: make bench BENCH="--quick".
bench:
	@cmake -S . -B build-release --log-level=WARNING -DCMAKE_BUILD_TYPE=Release -DQOX_TESTS=OFF $(CMAKE_FLAGS)
	@cmake --build build-release --parallel
	build-release/bench/qox-bench --out $(BUILD)/bench $(BENCH)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	xargs rm -f < $(BUILD)/install_manifest.txt

package: all
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) build-tsan build-asan build-release

.PHONY: all test run test-tsan test-asan soak mutants verify bench install uninstall package clean
