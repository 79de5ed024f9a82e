// Whether a test may skip where a real part is missing.
#include "real_parts.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace harness {

// Decides from the environment, read afresh at each call, whether a missing part skips or fails a
// test, and gives the result type and message that SKIP_OR_FAIL joins. A separate check compares
// the running test's full name with the ending that earns the root label.
bool real_parts_required() {
    const char* value = std::getenv(require_real_parts_variable);
    return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

::testing::TestPartResult::Type missing_part_result() {
    return real_parts_required() ? ::testing::TestPartResult::kFatalFailure
                                 : ::testing::TestPartResult::kSkip;
}

const char* missing_part_message() {
    return real_parts_required()
               ? "a real part is missing, and COMMANDS_HOST_REQUIRE_REAL_PARTS is set:"
               : "";
}

bool running_as_root() {
    return geteuid() == 0;
}

std::string root_name_problem() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no name to check, which counts as no problem.
    if (test == nullptr) {
        return "";
    }
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    constexpr std::string_view ending = ROOT_NAME_ENDING;
    for (std::size_t end = name.find(ending); end != std::string::npos;
         end = name.find(ending, end + 1)) {
        std::size_t after = end + ending.size();
        // The ending must close a part of the name: with ending E, "AE.b" and "a/bE" pass, while
        // "AEx.b" does not and the search goes on one character further.
        if (after == name.size() || name[after] == '.' || name[after] == '/') {
            return "";
        }
    }
    return name + ": no part of its name ends in " + std::string(ending) +
           ", so it misses the ctest label root";
}

} // namespace harness
