#!/usr/bin/env bash
# test-arm64.sh WORK: `make test-arm64`, the whole suite on a real arm kernel:
# the arm64 and armhf trees and cross-built suites in WORK (build-suite.sh),
# then one arm64 VM (vm.sh) that runs both (vm-suite.sh). The figures go to
# WORK/ARCH/suite.log; the console to WORK/vm-console.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
start=$(date +%s)
"$here/make-tree.sh" arm64 "$work/arm64/tree" & one=$!
"$here/make-tree.sh" armhf "$work/armhf/tree" & other=$!
wait $one && wait $other
echo "test-arm64: trees ready after $(( $(date +%s) - start )) s"
for arch in arm64 armhf; do
  "$here/build-suite.sh" "$work" "$arch"
done
echo "test-arm64: suites built after $(( $(date +%s) - start )) s"
echo "tools/arm/vm-suite.sh $work arm64 armhf" > "$work/vm-job.sh"
status=0
"$here/vm.sh" "$work" "$work/vm-job.sh" || status=$?
grep '^vm: ' "$work/vm-console.log" || true
for arch in arm64 armhf; do
  echo "== $arch"
  sed -n '/tests passed/,$p' "$work/$arch/suite.log" | grep -v '(Skipped)$' || true
done
echo "test-arm64: $(( $(date +%s) - start )) s in all"
exit $status
