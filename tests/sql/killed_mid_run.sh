#!/usr/bin/env bash
# The schema test's PostgreSQL ends with the test: kill -9 the test while its server runs, and no
# server (nor its folder) may be left behind.
#   killed_mid_run.sh <tst_sqlschema>
set -euo pipefail
test_binary=$1

private=$(mktemp -d /tmp/kb-sql-kill-XXXXXX)
chmod 0711 "$private" # as root, the server runs as the postgres user and must reach its folder inside
test_pid=""
cleanup() {
    [ -n "$test_pid" ] && kill -KILL "$test_pid" 2>/dev/null
    rm -rf "$private"
}
trap cleanup EXIT

TMPDIR="$private" "$test_binary" >"$private/test.out" 2>&1 &
test_pid=$!
# The server's socket appears once it takes connections (initdb's own runs make none); the test then
# still has its cases to go.
server=""
for _ in $(seq 1 6000); do
    for socket in "$private"/kb-sql-*/.s.PGSQL.*; do
        [ -S "$socket" ] && server=$(head -n 1 "$(dirname "$socket")/data/postmaster.pid" 2>/dev/null || true)
    done
    [ -n "$server" ] && break
    kill -0 "$test_pid" 2>/dev/null || { cat "$private/test.out"; echo "FAIL: the test ended before its server ran"; exit 1; }
    sleep 0.01
done
[ -n "$server" ] || { echo "FAIL: no server started within 60 s"; exit 1; }

kill -KILL "$test_pid"
wait "$test_pid" 2>/dev/null || true
test_pid=""
for _ in $(seq 1 300); do
    if ! kill -0 "$server" 2>/dev/null && [ -z "$(find "$private" -mindepth 1 -maxdepth 1 ! -name test.out)" ]; then
        echo "PASS: server stopped and its folder removed after the test was killed"
        exit 0
    fi
    sleep 0.1
done
echo "FAIL: 30 s after the kill, left behind: $(kill -0 "$server" 2>/dev/null && echo "server $server") $(ls -A "$private")"
exit 1
