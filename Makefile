# A thin front over CMake; the presets in CMakePresets.json hold the settings.
.PHONY: all build deps test sanitize demo demo-uno run bench package install firmware fuzz clean plot
.PHONY: package-cross test-arm64

# Compilers at once: one a core (`make JOBS=4 ...` for fewer).
JOBS ?= $(shell nproc)

all: build

build:
	cmake --preset default
	cmake --build --preset default -j$(JOBS)

# Installs (as root) or names (otherwise) the Debian packages first.
deps:
	@tools/deps.sh

# After the tests, the reasons of those that were skipped.
test: deps build
	status=0; ctest --preset default || status=$$?; tools/skipped-tests.sh build; exit $$status

# The whole suite on a real arm kernel: cross-built for arm64 and armhf, run
# in an arm64 VM (qemu-system-aarch64, TCG) with Debian's arm64 kernel, the
# armhf suite in an armhf tree inside it. Its trees and builds stay in
# build-arm. See tests/arm/test-arm64.sh; it takes about half an hour.
test-arm64:
	tests/arm/test-arm64.sh build-arm

sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j$(JOBS)
	status=0; ctest --preset sanitize || status=$$?; tools/skipped-tests.sh build-sanitize; exit $$status

demo: deps build
	@tools/demo.sh build

# An emulated Uno with only its boot loader, flashed with avrdude as the
# README says, then the host against it.
demo-uno: deps build
	cmake --build --preset default --target firmware
	@tools/demo-uno.sh build

run: build
	./build/commands-host

bench: deps build
	cmake --build --preset default --target bench
	./build/bench/commands-host-bench
	./build/bench/commands-host-motion-bench

# The step rate of one move of each length on the emulated chip, as
# docs/motion-profile.png (gnuplot-nox).
plot: deps build
	./build/bench/commands-host-motion-bench --plot-data build/motion-profile.dat
	gnuplot -e "data='build/motion-profile.dat'; out='docs/motion-profile.png'" tools/motion-plot.gp

package: $(if $(ARCH),package-cross,build)
	$(if $(ARCH),,cd build && cpack -G DEB)

# `make package ARCH=arm64|armhf`: the package for another Debian
# architecture, cross-built in build-ARCH with Debian's cross compilers
# (cmake/toolchains/ARCH.cmake). dpkg-architecture gives cpack's
# dpkg-shlibdeps that architecture's view of the libraries.
package-cross:
	cmake --preset default -B build-$(ARCH) -DCOMMANDS_HOST_TESTS=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/$(ARCH).cmake
	cmake --build build-$(ARCH) -j$(JOBS) --target commands-host doc-files
	cd build-$(ARCH) && dpkg-architecture -a $(ARCH) -c cpack -G DEB

install: build
	cmake --install build

firmware: deps build
	cmake --build --preset default --target firmware

# The key poll under libFuzzer for a minute; needs clang and libclang-rt-14-dev.
fuzz:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCOMMANDS_HOST_FUZZ=ON -DCOMMANDS_HOST_TESTS=OFF
	cmake --build build-fuzz --target keypoll-fuzz -j$(JOBS)
	mkdir -p build-fuzz/corpus
	./build-fuzz/fuzz/keypoll-fuzz -max_total_time=60 -dict=fuzz/keypoll.dict build-fuzz/corpus fuzz/corpus

clean:
	rm -rf build build-sanitize build-fuzz
