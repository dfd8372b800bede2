# Thin wrapper over CMake: make, make run, make test, make clean.
BUILD ?= build
CMAKE_FLAGS ?=

all:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) --parallel

test: all
	cd $(BUILD) && ctest --output-on-failure --parallel 4

run: all
	sh scripts/qox-pair --bin $(BUILD)/bin

clean:
	rm -rf $(BUILD)

.PHONY: all test run clean
