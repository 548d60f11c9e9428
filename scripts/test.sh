#!/usr/bin/env bash
# The whole test suite, on a new machine as on this one:
#   installs the packages it needs, builds, starts a private MariaDB server on
#   a temporary data directory and a free loopback port, runs every test, runs
#   them again built with AddressSanitizer and UndefinedBehaviorSanitizer, runs
#   the threaded ones built with ThreadSanitizer, runs each fuzz harness briefly
#   (scripts/fuzz.sh --brief), stops the server, and exits with the suite's
#   result.
# Options: --quick runs only the plain build.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install-deps.sh || exit 1

run=$(mktemp -d "${TMPDIR:-/tmp}/vr-test.XXXXXX")
cleanup() {
  scripts/mariadb.sh stop "$run/server" >/dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT

echo "== starting a private MariaDB server"
scripts/mariadb.sh init "$run/template" || exit 1
cp -a "$run/template" "$run/server"
port=$(scripts/mariadb.sh start "$run/server") || exit 1
echo "   port $port, data in $run/server"

export VR_TEST_DB_HOST=127.0.0.1 VR_TEST_DB_PORT=$port VR_TEST_DB_USER=vrtest VR_TEST_DB_PASSWORD=vrtest
export VR_MARIADB_SCRIPT=$top/scripts/mariadb.sh VR_MARIADB_TEMPLATE=$run/template
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

passed=0
failed=0
status=0

# run_suite NAME BUILD_DIR CTEST_ARGS -- CMAKE_ARGS
run_suite() {
  local name=$1 dir=$2 ctest_args=$3; shift 3
  echo "== $name: building in $dir"
  if ! cmake -S "$top" -B "$top/$dir" "$@" >"$run/$dir.cmake.log" 2>&1; then
    cat "$run/$dir.cmake.log"; status=1; failed=$((failed + 1)); return
  fi
  if ! cmake --build "$top/$dir" -j2 >"$run/$dir.build.log" 2>&1; then
    grep -E 'error|warning' "$run/$dir.build.log" | head -50; tail -20 "$run/$dir.build.log"
    status=1; failed=$((failed + 1)); return
  fi
  echo "== $name: running tests"
  (cd "$top/$dir" && ctest --output-on-failure -j2 --timeout 600 $ctest_args) 2>&1 | tee "$run/$dir.ctest.log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$run/$dir.ctest.log" | tail -1)
  if [ -n "$line" ]; then
    local total fails
    fails=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    total=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  elif [ "$rc" -eq 0 ]; then
    echo "   (no tests selected)"
  fi
  [ "$rc" -eq 0 ] || status=1
}

run_suite "plain build" build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ $quick -eq 0 ]; then
  run_suite "AddressSanitizer + UndefinedBehaviorSanitizer" build-asan "" \
    -DCMAKE_BUILD_TYPE=Debug -DVR_SANITIZE=address,undefined
  run_suite "ThreadSanitizer (threaded tests)" build-tsan "-L threaded" \
    -DCMAKE_BUILD_TYPE=Debug -DVR_SANITIZE=thread
  # Every fuzz harness briefly, under AddressSanitizer and
  # UndefinedBehaviorSanitizer: its seed corpus and a bounded number of new
  # inputs. Each harness counts as one test.
  echo "== fuzz harnesses (clang, AddressSanitizer + UndefinedBehaviorSanitizer), brief"
  scripts/fuzz.sh --brief 2>&1 | tee "$run/fuzz.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  line=$(grep -E '^Fuzz: [0-9]+ harnesses, [0-9]+ with findings' "$run/fuzz.log" | tail -1)
  if [ -n "$line" ]; then
    harnesses=$(echo "$line" | sed -E 's/^Fuzz: ([0-9]+) harnesses.*/\1/')
    findings=$(echo "$line" | sed -E 's/.* ([0-9]+) with findings/\1/')
    passed=$((passed + harnesses - findings))
    failed=$((failed + findings))
  else
    failed=$((failed + 1))
  fi
fi

echo
echo "Summary: $passed passed, $failed failed"
exit $status
