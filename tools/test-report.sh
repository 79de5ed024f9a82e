#!/usr/bin/env bash
# test-report.sh PRESET BUILD ROOT_COMMAND [CTEST_ARG...]: runs the tests of
# ctest's test preset PRESET (build folder BUILD) and shows what fits a
# terminal of 100 columns: one line of progress, each failed test with its
# output, the counts, then why tests were skipped (skipped-tests.sh BUILD
# ROOT_COMMAND), and last the file that holds ctest's whole output
# (BUILD/Testing/test.log). Fails as ctest did.
#
# test-report.sh --root PRESET BUILD '' [CTEST_ARG...]: the same for the tests
# labelled root, run as root in a build that another user owns (sudo make
# test-root); every file that ctest or the tests leave in BUILD is then given
# back to BUILD's owner, so that they can remove it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=0
if [ "${1:-}" = --root ]; then
  root=1
  shift
fi
if [ $# -lt 3 ]; then
  echo "usage: $0 [--root] PRESET BUILD ROOT_COMMAND [CTEST_ARG...]" >&2
  exit 2
fi
preset=$1 build=$2 root_command=$3
shift 3
ctest_args=("$@")
if [ "$root" -eq 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "The tests that need root run as root: sudo make ${COMMANDS_HOST_GOALS:-test-root}" >&2
    exit 1
  fi
  if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "$build/ holds no tests yet: build them first, as yourself (make test)" >&2
    exit 1
  fi
  ctest_args=(-L root --no-tests=error "${ctest_args[@]}")
fi

# Gives BUILD's files back to its owner, after a run as root.
# shellcheck disable=SC2317  # run by the trap
give_back() {
  local owner
  owner=$(stat -c %u:%g "$build")
  find "$build" ! -user "${owner%:*}" -exec chown -h "$owner" {} +
}
[ "$root" -eq 0 ] || trap give_back EXIT

mkdir -p "$build/Testing"
log=$build/Testing/test.log
tty=0
[ -t 1 ] && tty=1

# ctest's output, shortened: for each passed or skipped test the progress
# line alone (rewritten in place on a terminal; elsewhere one line at each
# tenth of the tests), for a failed one its result line and its output; of
# the summary the counts, the time and the list of failures. Long lines are
# cut into lines of at most `cols` columns.
shorten() {
  awk -v cols="$cols" -v tty="$tty" '
  function put(s) {
    if (shown) { printf "\r\033[K"; shown = 0 }
    while (length(s) > cols) { print substr(s, 1, cols); s = "    " substr(s, cols + 1) }
    print s
  }
  function progress(done, total, name,   s) {
    if (tty) {
      s = sprintf("[%d/%d] %s", done, total, name)
      printf "\r\033[K%s", substr(s, 1, cols - 1); shown = 1
    } else if (int(done * 10 / total) > tenth) {
      tenth = int(done * 10 / total)
      put(sprintf("%d of %d tests run, %d failed", done, total, failed))
    }
  }
  /^Test project / { next }
  /^ *Start +[0-9]+: / { out = 0; blanks = 0; next }
  /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
    out = 0; blanks = 0
    # N/M Test #K: NAME, dots, the result: the name may hold blanks and dots.
    split($1, count, "/")
    rest = $0; sub(/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /, "", rest)
    if (match(rest, / \.\.\.+ *(\*\*\*)?/)) {
      name = substr(rest, 1, RSTART - 1); rest = substr(rest, RSTART + RLENGTH)
    } else {
      name = rest; sub(/ .*/, "", name); sub(/^[^ ]+ +/, "", rest); sub(/^\.* *(\*\*\*)?/, "", rest)
    }
    sub(/ +# GetParam.*/, "", name); gsub(/ +/, " ", rest)
    if (rest ~ /^(Passed|Skipped|Not Run \(Disabled\))/) { progress(count[1], count[2], name); next }
    failed++
    put(sprintf("%s %s: %s", $1, name, rest)); out = 1
    if (!tty) tenth = int(count[1] * 10 / count[2])
    next
  }
  /^[0-9]+% tests passed/ { out = 0; put(""); put($0); next }
  /^Label Time Summary:/ { skip = 1; next }
  /^Total Test time/ { skip = 0; put($0); next }
  /^The following tests did not run:/ { skip = 1; next }
  /^The following tests FAILED:/ { skip = 0; list = 1; put($0); next }
  list && /^\t/ { sub(/^\t */, "  "); put($0); next }
  /^Errors while running CTest/ || /^Output from these tests are in:/ || /^Use "--rerun-failed/ { next }
  out && /^$/ { blanks++; next }
  out { for (; blanks > 0; blanks--) put(""); put($0); next }
  skip { next }
  /^$/ { next }
  { put($0) }
  END { if (shown) printf "\r\033[K" }'
}

cols=100
if [ "$tty" -eq 1 ]; then
  width=$(tput cols 2>/dev/null || echo "$cols")
  [ "$width" -ge "$cols" ] || cols=$width
fi
status=0
ctest --preset "$preset" "${ctest_args[@]}" 2>&1 | tee "$log" | shorten || status=${PIPESTATUS[0]}
"$here/skipped-tests.sh" "$build" "$root_command"
echo "The whole of ctest's output: $log"
exit "$status"
