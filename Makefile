# A thin front over CMake; the presets in CMakePresets.json hold the settings
# (one configure preset for each build folder, and a build preset of its name).
# Each command first makes sure of the Debian packages it needs, by group
# (tools/packages/GROUP.txt): run as root, tools/deps.sh installs them;
# run as another user, it prints the one line that installs them.
# Run as root in a clone that another user owns (sudo make ...), it lets only
# deps and install go on, and install's build runs as the owner: build/ stays
# theirs (tools/deps.sh --owner). `make ... CLONE_OWNER=` builds as root all
# the same (root on a checkout that another user owns, as in a CI container).
export COMMANDS_HOST_GOALS := $(or $(MAKECMDGOALS),all)
export CLONE_OWNER := $(shell tools/deps.sh --owner)
.PHONY: all build deps deps-cross test test-root sanitize sanitize-root demo demo-uno run flash bench \
        package install uninstall firmware fuzz clean plot format test-arm64
# No "Entering directory" lines from this make or the builds' makes below it;
# recipes run by bash, a pipe failing as its first command does.
MAKEFLAGS += --no-print-directory
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

# Compilers at once: one a core (`make JOBS=4 ...` for fewer).
JOBS ?= $(shell nproc)
# More arguments for ctest: `make test TEST_ARGS='-LE root'`.
TEST_ARGS ?=
# `make flash`: the board (one of the boards in docs/hardware.md's table; no
# BOARD: its first) and its port (no PORT: the board's usual one).
BOARD ?=
PORT ?=
# `make firmware`, `make flash`: more -D settings for the firmware's build
# (FIRMWARE_DEFINES='-DDIR_CLOCKWISE_LEVEL=0'); none: those of settings.h.
FIRMWARE_DEFINES ?=

# What the tests need: everything but CI's own tools and the arm cases' cross
# compilers and qemu-user (the group cross: about 45 packages, 170-190 MB, and
# qemu's binfmt_misc handlers for the whole machine), which `make deps-cross`
# adds; without them those cases skip, saying so.
TEST_GROUPS = build flash package emulator test bench

# $(call cmake_build,PRESET[,TARGET...[,SETTING...]]): configures with the
# configure preset PRESET (and the cache SETTINGs, -DNAME=VALUE), then builds
# with the build preset of that name: all of it, or only the TARGETs. Quietly:
# of the configure only its warnings and errors, of the build what it does
# (no "Built target" line for a target that was already built), each of its
# progress lines cut to 100 columns, uncoloured then (compilers' messages stay
# whole).
cmake_build = @cmake --preset $(1)$(if $(3), $(3)) >/dev/null && \
  cmake --build --preset $(1) -j$(JOBS)$(if $(2), --target $(2)) | awk \
  '{ plain = $$0; gsub(/\033\[[0-9;]*m/, "", plain) } \
   plain ~ /^\[ *[0-9]+%\] Built target / { next } \
   plain ~ /^\[ *[0-9]+%\] / && length(plain) > 100 { $$0 = substr(plain, 1, 97) "..." } \
   { print; fflush() }'

# $(call ctest_reported,PRESET,BUILD,ROOT_COMMAND): the tests of test preset
# PRESET (and TEST_ARGS), as tools/test-report.sh shows them: progress, the
# failures, the counts, the reasons of the skipped tests (ROOT_COMMAND runs
# those that need root), where the full log is; fails as ctest did.
ctest_reported = @tools/test-report.sh $(1) $(2) '$(3)' $(TEST_ARGS)

# $(call ctest_root,PRESET,BUILD): as root, the tests labelled root of PRESET
# in BUILD, already built by its owner, whose files stay theirs.
ctest_root = @tools/test-report.sh --root $(1) $(2) '' $(TEST_ARGS)

all: build

# The program, the simulated board and, where avr-gcc is installed, the
# firmware; the tests too once `make test` has turned them on.
build:
	@tools/deps.sh build
	$(call cmake_build,default)

# The program alone, run on its port.
run:
	@tools/deps.sh build
	$(call cmake_build,default,commands-host)
	@tools/run.sh ./build/commands-host

# The program against the simulated board, in this terminal.
demo:
	@tools/deps.sh build
	$(call cmake_build,default,commands-host-sim board-sim)
	@tools/demo.sh build

# The firmware onto the board at PORT.
flash: firmware
	@tools/flash.sh build '$(BOARD)' '$(PORT)'

# build/commands-host_<version>_<arch>.deb, built by dpkg-buildpackage from
# the source package (debian/) in a copy of the tree's files, build/package/,
# where debhelper's working files, the -dbgsym package, .buildinfo and
# .changes stay. `make package ARCH=arm64|armhf`: the package for another
# Debian architecture, cross-built (build profiles cross and nocheck) with
# Debian's cross compilers, in build-ARCH. The package's program talks to the
# port that build/ (build-ARCH/) is configured for, the default when it is not.
PACKAGE_OUT = build$(if $(ARCH),-$(ARCH))
PACKAGE_PORT = $(shell cmake -N -L $(PACKAGE_OUT) 2>/dev/null | sed -n 's/^COMMANDS_HOST_PORT:STRING=//p')
comma := ,
package:
ifneq ($(ARCH),)
	@dpkg --print-foreign-architectures | grep -qx '$(ARCH)' || { echo "dpkg knows no $(ARCH)" \
	  "packages yet: run  sudo dpkg --add-architecture $(ARCH) && sudo apt-get update" >&2; exit 1; }
endif
	@tools/deps.sh build package $(ARCH)
	rm -rf $(PACKAGE_OUT)/package $(PACKAGE_OUT)/commands-host_*.deb
	mkdir -p $(PACKAGE_OUT)/package/commands-host
	git ls-files -z --cached --others --exclude-standard | \
	  tar --create --null --files-from=- --ignore-failed-read | tar --extract -C $(PACKAGE_OUT)/package/commands-host
	cd $(PACKAGE_OUT)/package/commands-host && COMMANDS_HOST_PORT='$(PACKAGE_PORT)' \
	  dpkg-buildpackage -us -uc -b -j$(JOBS) $(if $(ARCH),-a$(ARCH) -Pcross$(comma)nocheck)
	cp $(PACKAGE_OUT)/package/commands-host_*.deb $(PACKAGE_OUT)/

# The list of what install installed stays beside it, below the prefix
# (packaging/CMakeLists.txt); uninstall removes what it lists, and the folders
# that install made and that are left empty, with or without build/.
install: $(if $(CLONE_OWNER),,build)
	@tools/deps.sh build
	@cmake --install build | { grep -v '^-- Up-to-date: ' || true; }
	$(if $(CLONE_OWNER),@chown --reference=build build/install_manifest.txt)

uninstall:
	@tools/uninstall.sh

# Every package that `make test` needs, and nothing else.
deps:
	@tools/deps.sh $(TEST_GROUPS)

# The arm cases' cross compilers and qemu-user.
deps-cross:
	@tools/deps.sh cross

# After the tests, the reasons of those that were skipped; `sudo make
# test-root` then runs those that need root in the same build/.
test:
	@tools/deps.sh $(TEST_GROUPS)
	$(call cmake_build,tests)
	$(call ctest_reported,tests,build,sudo make test-root)

test-root:
	$(call ctest_root,tests,build)

# The whole suite on a real arm kernel: cross-built for arm64 and armhf, run
# in an arm64 VM (qemu-system-aarch64, TCG) with Debian's arm64 kernel, the
# armhf suite in an armhf tree inside it. Its trees and builds stay in
# build-arm. See tools/arm/suites.sh; it takes about half an hour.
test-arm64:
	@tools/deps.sh $(TEST_GROUPS) cross arm
	tools/arm/suites.sh build-arm vm

sanitize:
	@tools/deps.sh $(TEST_GROUPS)
	$(call cmake_build,sanitize)
	$(call ctest_reported,sanitize,build-sanitize,sudo make sanitize-root)

sanitize-root:
	$(call ctest_root,sanitize,build-sanitize)

# An emulated board (BOARD, as for `make flash`) with only its boot loader,
# flashed with avrdude, then the host against it, at the board's pace
# (DEMO_FAST=1: as fast as the emulator runs).
demo-uno:
	@tools/deps.sh build flash emulator
	$(call cmake_build,default,firmware commands-host-sim avr-board)
	@tools/demo-uno.sh build '$(BOARD)'

firmware:
	@tools/deps.sh build flash
	$(call cmake_build,default,firmware,-DFIRMWARE_DEFINES='$(FIRMWARE_DEFINES)')

bench:
	@tools/deps.sh $(TEST_GROUPS)
	$(call cmake_build,tests,bench)
	./build/bench/commands-host-bench
	./build/bench/commands-host-motion-bench

# The step rate of one move of each length on the emulated chip, as
# docs/motion-profile.png (gnuplot-nox).
plot:
	@tools/deps.sh $(TEST_GROUPS)
	$(call cmake_build,tests,commands-host-motion-bench)
	./build/bench/commands-host-motion-bench --plot-data build/motion-profile.dat
	gnuplot -e "data='build/motion-profile.dat'; out='docs/motion-profile.png'" tools/motion-plot.gp

# The key poll under libFuzzer for a minute; needs clang and its libFuzzer,
# libclang-rt-N-dev of clang's major N (14 on Debian 12, 19 on Debian 13).
fuzz:
	$(call cmake_build,fuzz)
	mkdir -p build-fuzz/corpus
	./build-fuzz/fuzz/keypoll-fuzz -max_total_time=60 -dict=fuzz/keypoll.dict build-fuzz/corpus fuzz/corpus

# Every build folder the targets above make.
iwyu:
	$(call cmake_build,iwyu)

clean:
	rm -rf build build-sanitize build-fuzz build-arm64 build-armhf build-arm

# clang-format 19 over every C and C++ source (tools/format.sh --check: only
# look, and shellcheck over every shell script).
format:
	@tools/deps.sh ci
	tools/format.sh
