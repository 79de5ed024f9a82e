# A thin front over CMake; the presets in CMakePresets.json hold the settings.
.PHONY: all build deps test sanitize demo run bench package install firmware clean

all: build

build:
	cmake --preset default
	cmake --build --preset default -j

# Installs (as root) or names (otherwise) the Debian packages first.
deps:
	@tools/deps.sh

test: deps build
	ctest --preset default

sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j
	ctest --preset sanitize

demo: deps build
	@tools/demo.sh build

run: build
	./build/commands-host

bench: deps build
	cmake --build --preset default --target bench
	./build/bench/commands-host-bench

package: build
	cd build && cpack -G DEB

install: build
	cmake --install build

firmware: deps build
	cmake --build --preset default --target firmware

clean:
	rm -rf build build-sanitize
