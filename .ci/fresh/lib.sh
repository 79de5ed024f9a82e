# shellcheck shell=bash
# lib.sh: the steps' bookkeeping of inside.sh and user.sh, sourced by both
# inside a fresh tree: each command's time, what it installed and apt's
# download, and a failure that shows the end of the command's log; the
# figures the README gives (figure), kept in /logs/figures for check.sh.
export DEBIAN_FRONTEND=noninteractive
logs=/logs
mkdir -p "$logs"
: > "$logs/figures"

MenuTitle='*** Main menu plotter ***'
summary=()
# fail WHAT [LOG]: says what failed, shows the end of LOG and stops.
fail() {
  echo "FAILED: $1" >&2
  [ -z "${2:-}" ] || { echo "---- the end of $2 ----" >&2; tail -n 40 "$2" >&2; }
  exit 1
}
# installed: the installed packages' names, sorted.
installed() { dpkg-query -W -f '${Package}\n' | sort; }
# begin NAME: notes the time and the installed packages before command NAME.
begin() {
  echo "== $1"
  step=$1
  installed > "$logs/before"
  t0=$(date +%s.%N)
}
# result LOG [SET]: notes what the command of the last begin installed (its
# names in $logs/SET.set too, when given), apt's download in LOG, and the time
# until now.
result() {
  local seconds added need
  seconds=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  installed | comm -13 "$logs/before" - > "$logs/added"
  [ -z "${2:-}" ] || cp "$logs/added" "$logs/$2.set"
  added=$(wc -l < "$logs/added")
  need=$(sed -n 's/^Need to get \([^ ]* [kMG]*B\).*/\1/p' "$1" | tr '\n' ' ')
  # What the command installed and apt's download, for the scripts' figures.
  # shellcheck disable=SC2034
  last_added=$added last_mb=$(download_mb "$1")
  summary+=("$(printf '%-34s %4d packages  %-12s %5d s' "$step" "$added" "${need:-nothing}" "$seconds")")
  echo "   $step: ${summary[-1]#"$step"}"
}
# download_mb LOG...: apt's download in the LOGs, in MB (10^6 bytes), summed.
download_mb() {
  sed -n 's/^Need to get \([0-9.,]*\) \([kMG]*\)B.*/\1 \2/p' "$@" | tr -d , |
    awk '{ f = $2 == "k" ? 1e-3 : $2 == "M" ? 1 : $2 == "G" ? 1e3 : 1e-6; mb += $1 * f }
         END { printf "%.1f", mb }'
}
# figure NAME PACKAGES MB [SECONDS]: one of the README's figures as measured
# here, a line of /logs/figures.
figure() {
  echo "$*" >> "$logs/figures"
  echo "   measured: $1: $2 packages, $3 MB${4:+, $4 s}"
}
# time_to_text LOG TEXT PID: waits until TEXT shows in LOG, which PID writes,
# and prints the seconds from the last begin until then; fails if PID ends
# first. LOG is read as it grows (tail -f), split at each escape sequence so
# that a screen's text is seen without a line's end; a read that waits a
# second keeps what it has so far (the last text may have no escape after it).
time_to_text() {
  local text='' chunk status
  while :; do
    status=0
    IFS= read -r -t 1 -d $'\033' chunk || status=$?
    text+=$chunk
    if [[ $text == *"$2"* ]]; then
      awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }'
      return 0
    fi
    [ "$status" -gt 128 ] || text=
    [ "$status" -eq 0 ] || [ "$status" -gt 128 ] || return 1
  done < <(tail -c +1 -f --pid="$3" "$1" 2>/dev/null)
}
# the_summary: what each command installed, apt's download, its time.
the_summary() {
  echo "== what each command installed, apt's download, the time to its first result"
  printf '%s\n' "${summary[@]}"
}
# demo_opens_clean LOG: the demo in LOG showed its menu, no error before it,
# and ended well.
demo_opens_clean() {
  grep -qF "$MenuTitle" "$1" || fail "the demo showed no menu" "$1"
  ! grep -qF 'Last error' "$1" || fail "the demo's screen showed an error" "$1"
  grep -qF 'commands-host ended with status 0.' "$1" ||
    fail "the demo's program did not end with status 0" "$1"
  ! grep -q 'linked at /' "$1" || fail "the demo's end names its deleted link" "$1"
}
# What the fresh tree held before the first command.
installed > "$logs/fresh"
