#!/usr/bin/env bash
# subordinate-ids.sh: gives root the subordinate uid and gid range 200000:65536
# as its first line in /etc/subuid and /etc/subgid, which the unshare modes of
# sbuild and autopkgtest map into their user namespaces (unshare --map-auto
# takes the first; a later line's range is refused). Idempotent.
set -euo pipefail
range=root:200000:65536
for file in /etc/subuid /etc/subgid; do
  touch "$file"
  first=$(head -n 1 "$file")
  [ "$first" != "$range" ] || continue
  { echo "$range"; grep -vx "$range" "$file" || true; } > "$file.new"
  chmod --reference="$file" "$file.new"
  mv "$file.new" "$file"
done
