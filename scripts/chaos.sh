#!/usr/bin/env bash
# Three installed services in cluster mode on one private MariaDB server under
# a nemesis (kill -9, stop/start, database restart, crash, freeze, one
# installation's database path cut or paused, cuts aimed at start writes, the
# database away for longer than a daily check window), then a check of every
# daily due moment and interval run. Not part of the test suite or CI.
#
#   bash scripts/chaos.sh [minutes of nemesis, default 20] [output folder]
#
# Exits 1 when the check finds a missed or doubled daily run, an overlap or
# interval runs too close.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
minutes=${1:-20}
out=${2:-$(mktemp -d "${TMPDIR:-/tmp}/vr-chaos.XXXXXX")}
mkdir -p "$out"

scripts/install-deps.sh >/dev/null || exit 1
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$top/build" -j2 --target VovodeRoza cluster_chaos >/dev/null || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/vr-chaos-db.XXXXXX")
trap 'rm -rf "$work"' EXIT
scripts/mariadb.sh init "$work/template" >/dev/null || exit 1
export VR_MARIADB_SCRIPT=$top/scripts/mariadb.sh VR_MARIADB_TEMPLATE=$work/template VR_BINARY_DIR=$top/build

echo "== chaos for $minutes minutes; output in $out"
"$top/build/bench/cluster_chaos" "$out" "$minutes" || exit 1
echo "== check"
python3 "$top/scripts/chaos_check.py" "$out"
