#!/usr/bin/env bash
# uninstall.sh [PREFIX]: removes what `make install` (cmake --install) put
# below PREFIX, and the folders it made there that are left empty, as the
# record that the install left there lists them (PREFIX/share/commands-host/
# installed.txt, written by packaging/CMakeLists.txt), with or without build/.
# PREFIX: the one build/ is configured for, else /usr/local. DESTDIR, as for
# the install, puts the whole below another folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-}
if [ -z "$prefix" ] && [ -d "$top/build" ] && command -v cmake > /dev/null; then
  prefix=$(cmake -N -L "$top/build" 2>/dev/null | sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p')
fi
prefix=${prefix:-/usr/local}
destdir=${DESTDIR:-}
record=$destdir$prefix/share/commands-host/installed.txt
if [ ! -f "$record" ]; then
  echo "Nothing to uninstall: no $record (make install writes it)"
  exit 0
fi
if [ ! -w "$record" ]; then
  echo "$prefix is root's: sudo make uninstall" >&2
  exit 1
fi

files=0
folders=0
mapfile -t paths < "$record"
for path in "${paths[@]}"; do
  [ -n "$path" ] || continue
  case $path in
    */)
      # A folder that the install made, deepest first: gone only when empty.
      if [ -d "$destdir$path" ] && rmdir --ignore-fail-on-non-empty "$destdir$path" &&
        [ ! -e "$destdir$path" ]; then
        folders=$((folders + 1))
      fi
      ;;
    *)
      if [ -e "$destdir$path" ] || [ -L "$destdir$path" ]; then
        rm -f "$destdir$path"
        files=$((files + 1))
      fi
      ;;
  esac
done
echo "Removed $files files and $folders folders below $destdir$prefix"
