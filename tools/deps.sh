#!/usr/bin/env bash
# deps.sh GROUP...: makes sure the Debian packages of each GROUP are
# installed, one list a group in tools/packages/GROUP.txt (one package a line,
# # for comments). As root it installs the missing ones; otherwise it prints
# the one line that installs them and fails.
set -euo pipefail
lists=$(cd "$(dirname "$0")" && pwd)/packages

groups() {
  local list
  for list in "$lists"/*.txt; do
    basename "$list" .txt
  done | paste -s -d ' '
}
if [ $# -eq 0 ]; then
  echo "usage: $0 GROUP... (groups: $(groups))" >&2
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
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing (package groups $*): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "Debian packages are missing (package groups $*). Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
