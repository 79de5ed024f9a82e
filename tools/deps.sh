#!/usr/bin/env bash
# deps.sh GROUP...: makes sure the Debian packages of each GROUP are
# installed, one list a group in tools/packages/GROUP.txt (one package a line,
# # for comments). As root it installs the missing ones; otherwise it prints
# the one line that installs them and fails. Both install the same packages
# the same way: the package lists updated first, no recommended packages.
#
# deps.sh --owner: prints the name of the clone's owner when root runs in a
# clone that another user owns (sudo make ... there), else nothing; the
# Makefile passes it on as CLONE_OWNER, with its goals as COMMANDS_HOST_GOALS.
# Run by make there, deps.sh installs the packages and then lets only `make
# deps`, `make install` (its build run as the owner), `make uninstall` and the
# root tests (`make test-root`, which give their files back) go on: every
# other command stops, naming the command to run as the owner, so that build/
# stays theirs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=$here/packages
top=$(dirname "$here")

# The clone owner's name when root runs in a clone that is another user's.
other_owner() {
  local uid
  uid=$(stat -c %u "$top")
  if [ "$(id -u)" -eq 0 ] && [ "$uid" -ne 0 ]; then
    getent passwd "$uid" | cut -d: -f1 | grep . || echo "$uid"
  fi
}
if [ "${1:-}" = --owner ]; then
  other_owner
  exit 0
fi

# The package groups' names, on one line.
groups() {
  local list
  for list in "$lists"/*.txt; do
    basename "$list" .txt
  done | paste -s -d ' '
}
if [ $# -eq 0 ]; then
  echo "usage: $0 GROUP... (groups: $(groups))" >&2
  echo "       $0 --owner" >&2
  exit 2
fi

wanted=()
for group in "$@"; do
  list=$lists/$group.txt
  if [ ! -f "$list" ]; then
    echo "$0: no package group $group (groups: $(groups))" >&2
    exit 2
  fi
  mapfile -t -O ${#wanted[@]} wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$list")
done

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    case " ${missing[*]} " in *" $pkg "*) ;; *) missing+=("$pkg") ;; esac
  fi
done

# What the packages are for, in the user's words: by the make command that
# asked for them, else by their groups.
purpose() {
  case ${COMMANDS_HOST_GOALS%% *} in
    all | build) echo "the build" ;;
    run) echo "the program" ;;
    demo) echo "the demo" ;;
    demo-uno) echo "the demo on the emulated Uno" ;;
    flash | firmware) echo "the firmware and flashing it" ;;
    test | sanitize) echo "the tests" ;;
    test-arm64) echo "the tests on an arm kernel" ;;
    bench | plot) echo "the benchmarks" ;;
    package) echo "the Debian package" ;;
    install) echo "the install" ;;
    deps) echo "every command (the demo, the tests, flashing, the package)" ;;
    format) echo "the format check" ;;
    *) echo "the package groups $*" ;;
  esac
}

if [ ${#missing[@]} -gt 0 ]; then
  # The one install command of both ways: root runs it, another user is shown it.
  install=(apt-get install -y --no-install-recommends "${missing[@]}")
  if [ "$(id -u)" -ne 0 ]; then
    echo "Not installed yet: ${#missing[@]} Debian package(s) for $(purpose "$@"). Install them with:" >&2
    echo "  sudo apt-get update && sudo ${install[*]}" >&2
    exit 1
  fi
  echo "Installing ${#missing[@]} Debian package(s) for $(purpose "$@"): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  "${install[@]}"
fi

# Run by make as root in another user's clone: only deps and install go on.
owner=${CLONE_OWNER:-}
if [ -n "$owner" ] && [ -n "${COMMANDS_HOST_GOALS:-}" ]; then
  for goal in $COMMANDS_HOST_GOALS; do
    case $goal in
      deps | test-root | sanitize-root | uninstall) ;;
      install)
        echo "deps.sh: this clone is $owner's: building it as $owner, then installing it"
        runuser -u "$owner" -- make --no-print-directory -C "$top" build
        ;;
      *)
        command="make"
        [ "$COMMANDS_HOST_GOALS" = all ] || command="make $COMMANDS_HOST_GOALS"
        echo "deps.sh: the packages are installed; this clone is $owner's, so its build is too: run  $command  as $owner, without sudo" >&2
        exit 1
        ;;
    esac
  done
fi
