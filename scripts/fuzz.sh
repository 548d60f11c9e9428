#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, and runs them one after another.
#
#   scripts/fuzz.sh [--brief] [--runs N] [--time SECONDS] [HARNESS...]
#
# Default (long run): each harness runs N executions (default 10000000) or
# SECONDS (default none), starting from its seed corpus; the inputs it finds
# are kept in build-fuzz/corpus/<harness>, so the next long run goes on from
# them. --brief (the test command): the seed corpus and N new inputs
# (default 20000) in at most 30 seconds, nothing kept. Runs at the lowest
# priority. An input that breaks a harness is written to
# build-fuzz/findings/<harness>-... and makes the script fail.
# The last line reads "Fuzz: H harnesses, F with findings".
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD

brief=0
runs=""
seconds=""
harnesses=()
while [ $# -gt 0 ]; do
  case "$1" in
    --brief) brief=1 ;;
    --runs) runs=$2; shift ;;
    --time) seconds=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) harnesses+=("$1") ;;
  esac
  shift
done
if [ ${#harnesses[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi
if [ $brief -eq 1 ]; then
  runs=${runs:-20000}
  seconds=${seconds:-30}
else
  runs=${runs:-10000000}
fi

build=$top/build-fuzz
log=$(mktemp "${TMPDIR:-/tmp}/vr-fuzz-build.XXXXXX")
if ! cmake -S "$top" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVR_FUZZ=ON \
     -DVR_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 ||
   ! nice -n 19 cmake --build "$build" -j2 --target "${harnesses[@]/%/_fuzz}" >>"$log" 2>&1; then
  grep -E 'error|warning' "$log" | head -40; tail -20 "$log"; rm -f "$log"
  echo "Fuzz: ${#harnesses[@]} harnesses, build failed"
  exit 1
fi
rm -f "$log"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/findings"
found=0
for name in "${harnesses[@]}"; do
  if [ $brief -eq 1 ]; then
    grown=$(mktemp -d "${TMPDIR:-/tmp}/vr-fuzz-$name.XXXXXX")
  else
    grown=$build/corpus/$name
    mkdir -p "$grown"
  fi
  limits=(-runs="$runs")
  [ -n "$seconds" ] && limits+=(-max_total_time="$seconds")
  output=$(mktemp "${TMPDIR:-/tmp}/vr-fuzz-$name-out.XXXXXX")
  nice -n 19 "$build/fuzz/${name}_fuzz" "${limits[@]}" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name-" "$grown" "$top/fuzz/corpus/$name" >"$output" 2>&1
  rc=$?
  executions=$(grep -E '^stat::number_of_executed_units' "$output" | awk '{print $2}')
  if [ $rc -eq 0 ]; then
    echo "   $name: ${executions:-?} executions, no finding"
  else
    found=$((found + 1))
    echo "   $name: FINDING after ${executions:-?} executions (exit $rc)"
    grep -E 'ERROR|property failed|runtime error|SUMMARY|Test unit written' "$output" | head -10 | sed 's/^/      /'
  fi
  rm -f "$output"
  [ $brief -eq 1 ] && rm -rf "$grown"
done
echo "Fuzz: ${#harnesses[@]} harnesses, $found with findings"
[ $found -eq 0 ]
