#!/usr/bin/env bash
# A private MariaDB server on a data directory of its own, a loopback port and
# its own socket, for the tests and the demo. Never touches a system server.
#
#   mariadb.sh init DIR            make a data directory with the test account
#   mariadb.sh start DIR [PORT]    start a server on DIR (a free port when none
#                                  is given); prints the port
#   mariadb.sh stop DIR            stop the server of DIR
#   mariadb.sh client DIR [ARGS]   the command-line client, as administrator
#   mariadb.sh freeport            a free loopback TCP port
#
# The account for tests and the demo: user vrtest, password vrtest, every
# right, from 127.0.0.1 and localhost.
set -euo pipefail

TEST_USER=vrtest
TEST_PASSWORD=vrtest

die() { echo "mariadb.sh: $*" >&2; exit 1; }

find_prog() {
  for p in "$@"; do
    if command -v "$p" >/dev/null 2>&1; then command -v "$p"; return; fi
    if [ -x "/usr/sbin/$p" ]; then echo "/usr/sbin/$p"; return; fi
  done
  die "none of $* found (is mariadb-server installed?)"
}

port_in_use() {
  local hex
  hex=$(printf '%04X' "$1")
  # Local address column of every IPv4 and IPv6 socket, any state.
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk 'NR>1 {print $2}' | grep -qi ":$hex\$"
}

freeport() {
  local port tries=0
  while [ $tries -lt 200 ]; do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    if ! port_in_use "$port"; then echo "$port"; return; fi
    tries=$((tries + 1))
  done
  die "no free port found"
}

admin_user() { if [ "$(id -u)" = 0 ]; then echo root; else id -un; fi; }

server_args() {
  local dir=$1 port=$2
  local args=(--no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --port="$port"
              --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log"
              --skip-name-resolve --innodb-buffer-pool-size=32M --innodb-log-file-size=16M
              --general-log=1 --log-output=TABLE --max-connections=200)
  [ "$(id -u)" = 0 ] && args+=(--user=root)
  printf '%s\n' "${args[@]}"
}

start() {
  local dir=$1 port=${2:-}
  [ -d "$dir/data" ] || die "$dir/data does not exist: run init first"
  local mariadbd attempt
  mariadbd=$(find_prog mariadbd mysqld)
  for attempt in 1 2 3 4 5; do
    [ -n "$port" ] || port=$(freeport)
    mapfile -t args < <(server_args "$dir" "$port")
    # A session of its own: a stopped (frozen) server must never be continued
    # by the kernel when a process group it shared with others is orphaned.
    setsid "$mariadbd" "${args[@]}" </dev/null >/dev/null 2>&1 &
    echo $! > "$dir/server.pid"
    echo "$port" > "$dir/port"
    local i
    for i in $(seq 1 300); do
      if client "$dir" -e 'select 1' >/dev/null 2>&1; then echo "$port"; return 0; fi
      if ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then break; fi
      sleep 0.1
    done
    stop "$dir" || true
    if [ -n "${2:-}" ]; then break; fi
    port=""
  done
  tail -n 20 "$dir/error.log" >&2 || true
  die "server on $dir did not start"
}

stop() {
  local dir=$1 pid
  [ -f "$dir/server.pid" ] || return 0
  pid=$(cat "$dir/server.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/server.pid"
}

client() {
  local dir=$1; shift
  local mariadb
  mariadb=$(find_prog mariadb mysql)
  "$mariadb" --no-defaults -S "$dir/mysqld.sock" -u "$(admin_user)" "$@"
}

init() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"
  local install
  install=$(find_prog mariadb-install-db mysql_install_db)
  local args=(--no-defaults --datadir="$dir/data" --auth-root-authentication-method=socket --skip-test-db)
  [ "$(id -u)" = 0 ] && args+=(--user=root)
  "$install" "${args[@]}" >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; die "install-db failed"; }
  start "$dir" >/dev/null
  client "$dir" <<SQL
CREATE USER '$TEST_USER'@'127.0.0.1' IDENTIFIED BY '$TEST_PASSWORD';
CREATE USER '$TEST_USER'@'localhost' IDENTIFIED BY '$TEST_PASSWORD';
GRANT ALL ON *.* TO '$TEST_USER'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL ON *.* TO '$TEST_USER'@'localhost' WITH GRANT OPTION;
SQL
  stop "$dir"
}

cmd=${1:-}; shift || true
case "$cmd" in
  init) init "$@" ;;
  start) start "$@" ;;
  stop) stop "$@" ;;
  client) client "$@" ;;
  freeport) freeport ;;
  *) die "usage: mariadb.sh init|start|stop|client|freeport ..." ;;
esac
