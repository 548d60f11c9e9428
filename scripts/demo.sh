#!/usr/bin/env bash
# The service's main job, end to end on this machine:
#   builds the service, starts a private MariaDB server with a demo database of
#   the web application (GBK), lays out a demo installation
#     .run/demo/rado/bin/VovodeRoza, bin/Service.ini
#     .run/demo/rado/webroot/inc/qx_config.php, webroot/task/exception_log.php
#     .run/demo/rado/logs/
#   installs it as the service Tessel_Task in a private service manager
#   (system directory .run/demo/system, boot-start unit directory
#   .run/demo/units), starts it, shows it running, pauses, continues, stops
#   and uninstalls it, shows its log and what it wrote into the database, and
#   stops the server. Everything stays in .run/demo for a look afterwards.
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
# The control port: a free one. The daily report falls due 20 seconds from
# now (its last run was yesterday), so the scheduler's 30-second check runs it.
control_port=$(scripts/mariadb.sh freeport)
db KR_QX -e "UPDATE SYS_PARA SET PARA_VALUE='$control_port' WHERE PARA_NAME='TASK_PORT';
  UPDATE TESSEL_TASK SET EXEC_TIME=ADDTIME(CURTIME(), '00:00:20'), LAST_EXEC=NOW() - INTERVAL 1 DAY WHERE TASK_ID='2'"

echo "== laying out the installation in $demo/rado"
rado=$demo/rado
mkdir -p "$rado/bin" "$rado/logs" "$rado/webroot/inc" "$rado/webroot/task"
cp build/app/VovodeRoza "$rado/bin/"
cp demo/webroot/task/*.php "$rado/webroot/task/"
sed "s/@PORT@/$port/" demo/webroot/inc/qx_config.php.in > "$rado/webroot/inc/qx_config.php"
# The database settings come from the web application's qx_config.php; the
# service's own Service.ini names the PHP interpreter.
printf '[PHP]\r\nPhpCmd=%s\r\n' "$(command -v php)" > "$rado/bin/Service.ini"

# A private service manager: nothing is written under /var/lib or into the
# machine's systemd configuration.
export VR_SYSTEM_DIR=$demo/system VR_SYSTEMD_UNIT_DIR=$demo/units
svc=$rado/bin/VovodeRoza
# The service's state as the operator asks for it (the first line of -status).
status() {
  local line
  line=$("$svc" -status 2>&1 | head -n 1 || true)
  echo "   ${line:-status: unknown}"
}
stop_on_exit() {
  "$svc" -uninstall -silent >/dev/null 2>&1 || true
  scripts/mariadb.sh stop "$demo/mariadb" >/dev/null 2>&1 || true
}
trap stop_on_exit EXIT

echo "== installing the service (VovodeRoza -install)"
"$svc" -install -s
echo "   boot-start unit: $VR_SYSTEMD_UNIT_DIR/Tessel_Task.service"
echo "== starting it (VovodeRoza -start): the first start inserts the version row"
"$svc" -start -s
status
sleep 2
# One datagram per command, one datagram back (GBK on the wire).
send() {
  printf '   %-34s -> ' "$1"
  printf '%s' "$1" | socat -t 0.5 - "UDP4:127.0.0.1:$control_port" | iconv -f GBK -t UTF-8
  echo
}
echo "== commands on the control port (UDP $control_port)"
send "RELOAD_ALL_TASK"
sleep 1  # the reload runs on the scheduler's thread after the answer
send "DB_BACKUP 1"
send "DB_BACKUP 1"
send "DB_BACKUP 42"
send "DB_BACKUP"
send "EXEC_HTTP_TASK /task/hello.php"
send "EXEC_HTTP_TASK /../../etc/passwd"
send "SYSLOG_3 12,3"
send "SYSLOG_3 12' or '1'='1,3"
send "reload_extuser"
send "SHUTDOWN_EVERYTHING"
send "DB_BACKUP 3"
echo "== waiting for the daily report's scheduled run (the check runs every 30 s)"
for _ in $(seq 60); do
  [ "$(db KR_QX -N -e "SELECT EXEC_FLAG FROM TESSEL_TASK WHERE TASK_ID='2'")" = "1" ] && break
  sleep 1
done
echo "== TESSEL_TASK"
db KR_QX -e "SELECT TASK_ID, TASK_NAME, EXEC_TIME, LAST_EXEC, EXEC_FLAG, EXEC_MSG FROM TESSEL_TASK ORDER BY TASK_ID"
echo "== DEPARTMENT"
db KR_QX -e "SELECT DEPT_ID, DEPT_NAME, DEPT_PARENT FROM DEPARTMENT ORDER BY DEPT_ID"
echo "== what the operator sees (VovodeRoza -status, VovodeRoza -history)"
"$svc" -status || true
"$svc" -history || true
echo "== pausing it (VovodeRoza -pause)"
"$svc" -pause -s
status
echo "== continuing it (VovodeRoza -continue)"
"$svc" -continue -s
status
echo "== stopping it (VovodeRoza -stop)"
"$svc" -stop -s
status
echo "== starting it again: the version row is updated"
db KR_QX -e "UPDATE SYS_PARA SET PARA_VALUE='2017.01.01' WHERE PARA_NAME='TASK_SVC_VERSION'"
"$svc" -start -s
status
echo "== uninstalling it while it runs (VovodeRoza -uninstall stops it first)"
"$svc" -uninstall -s
status
# The service process finishes its shutdown after reporting stopped.
for _ in $(seq 50); do
  tail -n 1 "$rado/logs/Tessel_Task.log" | grep -q '已断开MySQL服务器连接' && break
  sleep 0.1
done

echo
echo "== $rado/logs/Tessel_Task.log"
cat "$rado/logs/Tessel_Task.log"
echo
echo "== what the web application's exception-log script received ($rado/logs/exception_log_received.txt)"
cat "$rado/logs/exception_log_received.txt" 2>/dev/null || echo "   (nothing)"
echo
echo "== SYS_PARA"
db KR_QX -e "SELECT PARA_NAME, PARA_VALUE FROM SYS_PARA ORDER BY PARA_NAME"
