#!/usr/bin/env bash
# format.sh [--check]: clang-format 19 (the project's .clang-format) over every
# C and C++ source git tracks. With --check it changes nothing and fails,
# naming each file and line, where a file is not formatted, and where
# ShellCheck finds fault with a shell script git tracks (*.sh, or a file whose
# first line runs sh or bash).
#
# The major is fixed: clang-format 14 and 19 disagree on a requires-expression's
# body under every setting tried that both know, and on a lambda that is not
# the last argument, a pointer to member and `struct stat st{}` unless the
# whole layout changes, so only one of them can judge. Debian 12 and Debian 13
# both have the package clang-format-19.
set -euo pipefail
cd "$(dirname "$0")/.."
major=19

# The command of clang-format $major: clang-format-$major, or clang-format
# when that is the same major; nothing when neither is.
clang_format() {
  local tool
  for tool in "clang-format-$major" clang-format; do
    if command -v "$tool" >/dev/null && "$tool" --version | grep -q "version $major\."; then
      echo "$tool"
      return
    fi
  done
}

# The shell scripts git tracks: *.sh, and files whose first line runs sh or bash.
shell_scripts() {
  local file
  while IFS= read -r file; do
    if [[ $file == *.sh ]]; then
      echo "$file"
    elif [ -f "$file" ] && head -n 1 "$file" | LC_ALL=C grep -Eq '^#!.*[/ ](ba)?sh( |$)'; then
      echo "$file"
    fi
  done < <(git ls-files)
}

tool=$(clang_format)
if [ -z "$tool" ]; then
  found=$(clang-format --version 2>/dev/null | grep -o 'version [0-9.]*' || echo none)
  echo "format.sh: needs clang-format $major (found: $found); install it with:" >&2
  echo "  sudo apt-get install clang-format-$major" >&2
  exit 1
fi
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" != --check ]; then
  "$tool" -i "${sources[@]}"
  exit 0
fi

status=0
"$tool" --dry-run --Werror "${sources[@]}" || status=1
if ! command -v shellcheck >/dev/null; then
  echo "format.sh: needs shellcheck; install it with:" >&2
  echo "  sudo apt-get install shellcheck" >&2
  exit 1
fi
mapfile -t scripts < <(shell_scripts)
# -x -P SCRIPTDIR: a script's `. lib.sh` is read from the script's own folder.
shellcheck -x -P SCRIPTDIR "${scripts[@]}" || status=1
exit $status
