#!/usr/bin/env bash
# The service's main job, end to end on this machine:
#   builds the service, starts a private MariaDB server with a demo database of
#   the web application (GBK), lays out a demo installation
#     .run/demo/rado/bin/VovodeRoza, bin/Service.ini
#     .run/demo/rado/webroot/inc/qx_config.php, webroot/task/exception_log.php
#     .run/demo/rado/logs/
#   runs the service there, shows its log and what it wrote into the database,
#   and stops the server. Everything stays in .run/demo for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/install-deps.sh
echo "== building"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j2 --target VovodeRoza >/dev/null

demo=$top/.run/demo
scripts/mariadb.sh stop "$demo/mariadb" >/dev/null 2>&1 || true
rm -rf "$demo"
mkdir -p "$demo"
trap 'scripts/mariadb.sh stop "$demo/mariadb" >/dev/null 2>&1 || true' EXIT

echo "== starting a private MariaDB server"
scripts/mariadb.sh init "$demo/mariadb"
port=$(scripts/mariadb.sh start "$demo/mariadb")
echo "   port $port"
db() { scripts/mariadb.sh client "$demo/mariadb" --default-character-set=utf8mb4 "$@"; }
db -e "CREATE DATABASE KR_QX CHARACTER SET gbk"
db KR_QX < tests/fixtures/web_tables.sql
db KR_QX < demo/demo_data.sql

echo "== laying out the installation in $demo/rado"
rado=$demo/rado
mkdir -p "$rado/bin" "$rado/logs" "$rado/webroot/inc" "$rado/webroot/task"
cp build/app/VovodeRoza "$rado/bin/"
cp demo/webroot/task/*.php "$rado/webroot/task/"
sed "s/@PORT@/$port/" demo/webroot/inc/qx_config.php.in > "$rado/webroot/inc/qx_config.php"
# The database settings come from the web application's qx_config.php; the
# service's own Service.ini names the PHP interpreter.
printf '[PHP]\r\nPhpCmd=%s\r\n' "$(command -v php)" > "$rado/bin/Service.ini"

echo "== running the service (first start: the version row is inserted)"
"$rado/bin/VovodeRoza" || true
echo "== running the service again (the version row is updated)"
"$rado/bin/VovodeRoza" || true

echo
echo "== $rado/logs/Tessel_Task.log"
cat "$rado/logs/Tessel_Task.log"
echo
echo "== SYS_PARA"
db KR_QX -e "SELECT PARA_NAME, PARA_VALUE FROM SYS_PARA ORDER BY PARA_NAME"
