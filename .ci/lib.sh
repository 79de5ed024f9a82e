# shellcheck shell=bash
# lib.sh: what the .ci scripts share, sourced by them (bash, set -euo
# pipefail): the machine's Debian mirror, the commit a script works on and
# its copies (an export, a clone, a bare clone), the git directory a work
# tree keeps elsewhere, and the cached Debian trees of sbuild and autopkgtest.

# ci_mirror: prints the machine's own Debian mirror, as its apt sources name
# it (deb822 first, then the one-line format); fails when there is none.
ci_mirror() {
  local mirror
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$mirror" ] ||
    mirror=$(awk '$1 == "deb" && $2 !~ /^\[/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$mirror" ] || { echo "no Debian mirror in /etc/apt" >&2; return 1; }
  echo "$mirror"
}

# ci_commit SOURCE: prints the commit SOURCE's work tree has checked out; says
# on standard error that its uncommitted changes stay out of the copies.
ci_commit() {
  local commit
  commit=$(git -C "$1" rev-parse HEAD)
  if [ -n "$(git -C "$1" status --porcelain --untracked-files=no)" ]; then
    echo "note: $1 has uncommitted changes; the copies hold commit $commit without them" >&2
  fi
  echo "$commit"
}

# ci_export SOURCE DIR: the files of SOURCE's checked-out commit in DIR (made
# if missing), with no history.
ci_export() {
  mkdir -p "$2"
  git -C "$1" archive HEAD | tar -x -C "$2"
}

# ci_clone SOURCE DIR: a clone of SOURCE in DIR, of its own objects, checked
# out (detached) at SOURCE's commit.
ci_clone() {
  local commit
  commit=$(git -C "$1" rev-parse HEAD)
  git clone -q --no-hardlinks "$1" "$2"
  git -C "$2" checkout -q --detach "$commit"
}

# ci_clone_bare SOURCE DIR: a bare clone of SOURCE in DIR whose HEAD is
# SOURCE's commit.
ci_clone_bare() {
  local commit
  commit=$(git -C "$1" rev-parse HEAD)
  git clone -q --bare --no-hardlinks "$1" "$2"
  git -C "$2" update-ref HEAD "$commit"
}

# ci_git_dir SOURCE: prints the git directory of SOURCE's work tree when it
# lies outside SOURCE (a work tree of another clone, git worktree), which a
# chroot or a machine must then see too; prints nothing when it is inside.
ci_git_dir() {
  local dir
  dir=$(cd "$1" && cd "$(git rev-parse --git-common-dir 2>/dev/null || echo .git)" && pwd)
  case $dir in "$(cd "$1" && pwd)"/*) ;; *) echo "$dir" ;; esac
}

# ci_tarball VARIANT RELEASE: prints the path of the packed RELEASE tree of
# VARIANT (buildd: sbuild's, where sbuild looks for it by name; autopkgtest:
# the testbed of its unshare runner), made by debian-tarball.sh when it is
# missing or older than a week.
ci_tarball() {
  local variant=$1 release=$2 file
  local cache=${XDG_CACHE_HOME:-$HOME/.cache}
  case $variant in
    buildd) file=$cache/sbuild/$release-$(dpkg --print-architecture).tar ;;
    autopkgtest) file=$cache/autopkgtest/$release-$(dpkg --print-architecture).tar ;;
    *) echo "no such tree: $variant (buildd, autopkgtest)" >&2; return 2 ;;
  esac
  "$(dirname "${BASH_SOURCE[0]}")/debian-tarball.sh" "$variant" "$file" "$release" >&2
  echo "$file"
}

# ci_release RELEASE: fails, naming the ones there are, unless RELEASE is a
# Debian release these scripts build for.
ci_release() {
  case $1 in
    bookworm | trixie) ;;
    *) echo "no such release here: ${1:-(none)} (bookworm, trixie)" >&2; return 2 ;;
  esac
}

# ci_source_package SOURCE WORK [WITHOUT]: the source package (.dsc and its
# tarball) of SOURCE's commit built in WORK, from an export in
# WORK/commands-host; prints the .dsc's path. With WITHOUT, the Build-Depends
# line naming that package is dropped from the export first.
ci_source_package() {
  local src=$1 work=$2 without=${3:-}
  local control=$work/commands-host/debian/control
  ci_export "$src" "$work/commands-host"
  if [ -n "$without" ]; then
    grep -Eq "^( |Build-Depends:).*\\b$without\\b" "$control" ||
      { echo "debian/control has no Build-Depends line naming $without" >&2; return 2; }
    sed -Ei "/^ +$without\\b/d; s/^(Build-Depends:).*\\b$without\\b[^,]*,?/\\1/" "$control"
  fi
  (cd "$work" && dpkg-source --build commands-host > /dev/null)
  echo "$work"/commands-host_*.dsc
}

# ci_sbuild WORK RELEASE DSC [OPTION...]: sbuild in unshare mode builds DSC,
# made by ci_source_package in WORK, in a fresh RELEASE tree (build-essential and the Build-Depends alone) into
# WORK, with OPTIONs, for the distribution its changelog names (which the
# .changes then names too); its log in WORK/sbuild.log, the build's own in
# WORK/*.build. Ends with sbuild's status.
ci_sbuild() {
  local work=$1 release=$2 dsc=$3 tarball distribution
  shift 3
  "$(dirname "${BASH_SOURCE[0]}")/subordinate-ids.sh"
  tarball=$(ci_tarball buildd "$release")
  distribution=$(dpkg-parsechangelog -l "$work/commands-host/debian/changelog" -S Distribution)
  (cd "$work" && sbuild --chroot-mode=unshare --chroot="$tarball" --dist="$distribution" \
     --no-run-autopkgtest --no-source-only-changes --build-dir="$work" "$@" "$dsc" \
     > "$work/sbuild.log" 2>&1)
}

# ci_sbuild_log WORK: prints the path of the build's own log that ci_sbuild
# left in WORK (PACKAGE_VERSION_ARCH-TIME.build), or of sbuild's when none.
ci_sbuild_log() {
  local log
  log=$(find "$1" -maxdepth 1 -name '*.build' -type f | head -n 1)
  echo "${log:-$1/sbuild.log}"
}

# ci_sbuild_failure WORK: shows why ci_sbuild's build in WORK failed: the
# errors of CMake, the compilers and make in the build's log, then sbuild's
# summary of the stage that failed.
ci_sbuild_failure() {
  local log
  log=$(ci_sbuild_log "$1")
  grep -E -A4 '^CMake Error' "$log" | head -n 20 || true
  grep -E ': error: |\*\*\*' "$log" | cut -c 1-200 | head -n 10 || true
  grep -E '^(E: |Fail-Stage: |Status: )' "$log" || tail -n 30 "$log"
}
