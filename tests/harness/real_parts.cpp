// Whether a test may skip where a real part is missing.
#include "real_parts.hpp"

#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace harness {

// Decides from one environment variable whether a missing part skips a test or fails it, and
// supplies the result type and message to match. The variable is read afresh at each call, so the
// two agree while the environment stays unchanged.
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

} // namespace harness
