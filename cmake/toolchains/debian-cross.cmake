# Cross-building for another Debian architecture with Debian's own cross
# compilers (g++-<triplet>), included by the architecture's toolchain file
# after it has set:
#   COMMANDS_HOST_TRIPLET    the GNU triplet of its compilers
#   CMAKE_SYSTEM_PROCESSOR   as `uname -m` prints it there
#
# The program and the package need nothing but the compilers' own C and C++
# libraries. The tests need the architecture's libraries too: build them with
# -DCOMMANDS_HOST_SYSROOT=DIR, DIR a Debian tree of the architecture
# (tools/arm/make-tree.sh makes one), which is then searched for libraries,
# headers and pkg-config files, and where the built tests run under
# qemu-user with DIR as the root of their libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${COMMANDS_HOST_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${COMMANDS_HOST_TRIPLET}-g++)

# try_compile's projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES COMMANDS_HOST_SYSROOT)
if(COMMANDS_HOST_SYSROOT)
  set(CMAKE_SYSROOT ${COMMANDS_HOST_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${COMMANDS_HOST_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${COMMANDS_HOST_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${COMMANDS_HOST_SYSROOT}/usr/lib/${COMMANDS_HOST_TRIPLET}/pkgconfig:${COMMANDS_HOST_SYSROOT}/usr/share/pkgconfig")
  # The tests' programs run natively on the architecture (the arm64 VM, or
  # the tree as a chroot under binfmt's qemu-user) and under qemu-user on the
  # build machine (gtest's test discovery).
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/../../tools/arm/run-foreign.sh;${CMAKE_SYSTEM_PROCESSOR};${COMMANDS_HOST_SYSROOT})
endif()
