# Debian arm64 (a Raspberry Pi 3, 4 or 5 running 64-bit Raspberry Pi OS):
#   cmake -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
# Needs g++-aarch64-linux-gnu. See debian-cross.cmake.
set(COMMANDS_HOST_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
