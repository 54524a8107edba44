#!/usr/bin/env bash
# lintian finds no error and no warning in the packages other than
# initial-upload-closes-no-bugs (a first upload closes no bug report);
# notes are printed.
# Usage: check_lintian.sh packages-dir
source "$(dirname "$0")/common.sh"
changes=$(find "$packages_dir" -maxdepth 1 -name '*.changes' | head -n 1)
[ -n "$changes" ] || fail "no .changes file in $packages_dir"
status=0
# lintian warns that it runs as root; nothing here needs root.
lintian --fail-on error --display-info "$changes" >"$work/lintian.txt" 2>&1 || status=$?
cat "$work/lintian.txt"
[ "$status" -eq 0 ] || fail "lintian reports errors (status $status)"
grep -q '^E: ' "$work/lintian.txt" && fail "lintian printed errors"
warnings=$(grep '^W: ' "$work/lintian.txt" | grep -v ': initial-upload-closes-no-bugs ' || true)
[ -z "$warnings" ] || fail "lintian printed warnings: $warnings"
echo "lintian: no errors, no warnings but initial-upload-closes-no-bugs"
