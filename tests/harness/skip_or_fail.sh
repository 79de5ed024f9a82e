# shellcheck shell=bash
# The test scripts' side of real_parts.hpp, for sourcing: skip_or_fail REASON
# ends the script as a skipped test (status 77, the tests' SKIP_RETURN_CODE)
# where a real part cannot be had, or, with COMMANDS_HOST_REQUIRE_REAL_PARTS
# set (neither empty nor 0), as a failure that names the missing part.
skip_or_fail() {
  case "${COMMANDS_HOST_REQUIRE_REAL_PARTS:-}" in
    "" | 0)
      echo "Skipped: $*"
      exit 77 ;;
    *)
      echo "Failed: a real part is missing, and COMMANDS_HOST_REQUIRE_REAL_PARTS is set: $*" >&2
      exit 1 ;;
  esac
}
