// Tests that meet a real part (QEMU and its kernel, tmux, picocom, tio,
// minicom, avrdude, valgrind, the emulated board, dpkg's tools, root) skip
// with their reason where the part cannot be had: one line, what is missing
// and how to get it ("picocom is not installed (Debian package picocom)"). With
// COMMANDS_HOST_REQUIRE_REAL_PARTS=1 in the environment, as in CI, such a
// skip is a failure that names the missing part instead.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace harness {

// The variable that turns a missing real part into a failure.
inline constexpr const char* require_real_parts_variable = "COMMANDS_HOST_REQUIRE_REAL_PARTS";

// Whether a missing real part fails the test: the variable is set, and
// neither empty nor "0".
bool real_parts_required();

// What a missing real part makes of the test: a skip, or a fatal failure.
::testing::TestPartResult::Type missing_part_result();

// The first line of its message: none for a skip, why it failed otherwise.
const char* missing_part_message();

// Whether the test program runs as root (effective user 0).
bool running_as_root();

// Why the running test, which needs root, would not get the label `root`:
// no part of its gtest name (suite, instantiation, test or parameter) ends in
// ROOT_NAME_ENDING, the rule in tests/CMakeLists.txt; "" when one does.
std::string root_name_problem();

} // namespace harness

// SKIP_OR_FAIL() << reason: skips the test with `reason` (or fails it, see
// above) and returns from the function, as GTEST_SKIP() does.
#define SKIP_OR_FAIL()                                                                             \
    return GTEST_MESSAGE_(::harness::missing_part_message(), ::harness::missing_part_result())

// SKIP_UNLESS_ROOT(why): at the top of a test that needs root (the ctest
// label `root`), skips it -- or fails it, as SKIP_OR_FAIL -- with one line,
// `why` saying what root is needed for. A test whose name would not give it
// the label fails, as or not as root.
#define SKIP_UNLESS_ROOT(why)                                                                      \
    if (std::string root_name_problem_ = ::harness::root_name_problem();                           \
        !root_name_problem_.empty())                                                               \
        GTEST_FAIL() << root_name_problem_ << " (it needs root " << why << ")";                    \
    else if (!::harness::running_as_root())                                                        \
    SKIP_OR_FAIL() << "needs root, " << why
