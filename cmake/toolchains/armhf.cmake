# Debian armhf (ARMv7 with hardware floating point: a Raspberry Pi 2, or
# 32-bit Raspberry Pi OS on a later one):
#   cmake -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
# Needs g++-arm-linux-gnueabihf. See debian-cross.cmake.
set(COMMANDS_HOST_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
