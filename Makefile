# Thin wrapper over CMake: make, make run, make test, make clean.
BUILD ?= build
CMAKE_FLAGS ?=
MAKEFLAGS += --no-print-directory
configure = cmake -S . -B $(BUILD) --log-level=WARNING $(CMAKE_FLAGS)

all:
	@$(configure)
	@cmake --build $(BUILD) --parallel

test: all
	cd $(BUILD) && ctest --output-on-failure --parallel 4

run:
	@$(configure)
	@cmake --build $(BUILD) --parallel --target qox-alrm qox-ctrl
	@$(BUILD)/bin/qox-pair

clean:
	rm -rf $(BUILD)

.PHONY: all test run clean
