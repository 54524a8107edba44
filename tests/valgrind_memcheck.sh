#!/usr/bin/env bash
# tests/valgrind_memcheck.sh <valgrind> <suppressions> <gtest-executable>
# Runs every test of a gtest executable under memcheck, each in a process of
# its own as ctest runs them (the library's state is process-global, and a
# test may rely on a fresh process). Fails when memcheck reports an invalid
# access, a use of uninitialised memory or a definite or indirect leak in any
# of them, or when a test fails.
set -euo pipefail
valgrind=${1:?usage: valgrind_memcheck.sh <valgrind> <suppressions> <gtest-executable>}
suppressions=${2:?}
executable=${3:?}

# GLib's slice allocator keeps freed blocks in caches of its own, which
# memcheck cannot tell from leaks; plain malloc lets it see every block.
export G_SLICE=always-malloc
export G_DEBUG=gc-friendly

tests=()
suite=
while IFS= read -r line; do
  line=${line%%#*}
  line=${line%"${line##*[![:space:]]}"}
  case $line in
    '' | 'Running main() from'*) ;;
    ' '*) tests+=("$suite${line#"${line%%[![:space:]]*}"}") ;;
    *.) suite=$line ;;
  esac
done < <("$executable" --gtest_list_tests)

if [ ${#tests[@]} -eq 0 ]; then
  echo "no tests listed by $executable" >&2
  exit 1
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/http_auth_memcheck.XXXXXX")
trap 'rm -rf "$logs"' EXIT
failed=()
for test in "${tests[@]}"; do
  rm -f "$logs"/*
  status=0
  # One log per process: a test that forks gets its child checked as well.
  "$valgrind" --tool=memcheck --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
    --num-callers=40 --suppressions="$suppressions" --log-file="$logs/memcheck.%p" \
    "$executable" --gtest_filter="$test" >"$logs/output" 2>&1 || status=$?
  reported=$(grep -l 'ERROR SUMMARY: [1-9]' "$logs"/memcheck.* 2>/dev/null || true)
  if [ "$status" -eq 0 ] && [ -z "$reported" ]; then
    echo "ok   $test"
    continue
  fi
  if [ -n "$reported" ]; then
    echo "FAIL $test: memcheck reported errors" >&2
    cat $reported >&2
  else
    echo "FAIL $test: the test failed under memcheck (status $status)" >&2
    cat "$logs/output" >&2
  fi
  failed+=("$test")
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "${#failed[@]} of ${#tests[@]} tests failed under memcheck: ${failed[*]}" >&2
  exit 1
fi
echo "${#tests[@]} tests clean under memcheck"
