# vesk: build with CMake and Ninja into build/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure test format clean

all: configure
	cmake --build $(BUILD)

configure: $(BUILD)/build.ninja

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

setup:
	@sh scripts/setup.sh

test: setup
	$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

format:
	clang-format -i src/native/unix/native/*.cpp src/native/unix/native/*.h tests/unit/*.cpp tests/unit/*.h

clean:
	rm -rf $(BUILD)
