#!/usr/bin/env bash
# scripts/local-backend with its state folder inside a folder only its owner may enter (a clone in
# /root, a mode-700 home): it starts (as root too, where PostgreSQL runs as another user), a row written
# before a stop is there after the next start, the research worker it starts takes a new request out of
# "planning" while KB_WORKER=0 starts none, and stop and delete leave no process and no folder behind.
#   local_backend_keeps_data.sh [STATE_DIR]   (default: inside a new mode-700 temporary folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
: "${KB_GATEWAY_BIN:?names the built kb-gateway (CTest sets it)}" "${KB_WORKER_BIN:?names the built kb-worker}"
script="$root/scripts/local-backend"

private=$(mktemp -d /tmp/kb-private-XXXXXX) # mode 700
state=${1:-$private/clone/.local-backend}
mkdir -p "$(dirname "$state")"
state="$(cd "$(dirname "$state")" && pwd)/$(basename "$state")"
cleanup() {
    "$script" delete "$state" >/dev/null 2>&1 || "$script" stop "$state" >/dev/null 2>&1 || true
    rm -rf "$private"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for log in "$state"/*.log "$(cat "$state/cluster" 2>/dev/null || echo "$state")"/postgres.log; do
        [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}
export KB_GATEWAY_PORT=0
# The worker's paced steps near zero: a request leaves "planning" within a second when a worker runs.
export KB_WORKER_STEP_MS=20

start() { "$script" start "$state" >"$private/start.out" || fail "start failed"; }
sql() {
    psql "host=127.0.0.1 port=$(cat "$state/pg.port") dbname=postgres user=postgres passfile=$state/pgpass" \
        -X -q -t -A -v ON_ERROR_STOP=1 -c "$1"
}
# The instance's processes that still run: the gateway, the research worker and PostgreSQL, by the
# pids recorded when it started.
pids=""
remember_processes() {
    local cluster
    cluster=$(cat "$state/cluster" 2>/dev/null || echo "$state")
    pids=$(cat "$state/gateway.pid" "$state/worker.pid" 2>/dev/null || true)
    pids="$pids $(head -n 1 "$cluster/pgdata/postmaster.pid" 2>/dev/null || true)"
}
processes_of_instance() {
    local pid
    for pid in $pids; do
        kill -0 "$pid" 2>/dev/null && echo "$pid"
    done
    true
}
# PostgreSQL removes its pid file, which pg_ctl waits for, a moment before its process ends.
wait_for_no_processes() {
    for _ in $(seq 1 50); do
        [ -z "$(processes_of_instance)" ] && return 0
        sleep 0.1
    done
    return 1
}

start
grep -q '^KB_BACKEND_URL=http://127.0.0.1:[0-9]*$' "$private/start.out" || fail "no backend address printed"
url=$(sed -n 's/^KB_BACKEND_URL=//p' "$private/start.out")
key=$(sed -n 's/^KB_BACKEND_KEY=//p' "$private/start.out")
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "apikey: $key" "$url/rest/v1/kbs")" = 200 ] ||
    fail "the gateway does not answer"
sql "insert into auth.users (id, email) values ('00000000-0000-0000-0000-0000000000a1', 'keep@example.com')" ||
    fail "cannot write"
sql "insert into public.kbs (owner_id, name) values ('00000000-0000-0000-0000-0000000000a1', 'kept kb')" ||
    fail "cannot write a knowledge base"

owner=00000000-0000-0000-0000-0000000000a1
new_request() {
    sql "insert into public.research_requests (owner_id, kb_id, topic)
         select '$owner', id, 'Tides' from public.kbs where owner_id = '$owner' returning id" | head -n 1
}
request_status() { sql "select status from public.research_requests where id = '$1'"; }
wait_for_status() { # request id, status, tenths of a second
    for _ in $(seq 1 "$3"); do
        [ "$(request_status "$1")" = "$2" ] && return 0
        sleep 0.1
    done
    return 1
}
worker_runs() { [ -f "$state/worker.pid" ] && kill -0 "$(cat "$state/worker.pid")" 2>/dev/null; }

worker_runs || fail "start did not start the research worker"
researched=$(new_request)
wait_for_status "$researched" awaiting_approval 300 ||
    fail "the research worker did not take the request on (status $(request_status "$researched"))"

remember_processes
[ "$(echo $pids | wc -w)" -ge 3 ] || fail "no gateway, worker or PostgreSQL recorded: $pids"
"$script" stop "$state" || fail "stop failed"
wait_for_no_processes || fail "processes left after stop: $(processes_of_instance)"

KB_WORKER=0 start
[ "$(sql "select name from public.kbs where owner_id = '00000000-0000-0000-0000-0000000000a1'")" = "kept kb" ] ||
    fail "the knowledge base did not survive a restart"
# Without a worker a new request waits in "planning", untouched, for as long as a worker would have
# needed many times over to move it on.
! worker_runs || fail "KB_WORKER=0 started the research worker"
waiting=$(new_request)
! wait_for_status "$waiting" awaiting_approval 15 || fail "a request moved on with KB_WORKER=0"
[ "$(sql "select status || coalesce(progress::text, '') from public.research_requests where id = '$waiting'")" = planning ] ||
    fail "a request was changed with KB_WORKER=0"

cluster=$(cat "$state/cluster" 2>/dev/null || echo "$state")
remember_processes
"$script" delete "$state" || fail "delete failed"
wait_for_no_processes || fail "processes left after delete: $(processes_of_instance)"
[ ! -e "$state" ] || fail "state folder left after delete"
[ ! -e "$cluster/pgdata" ] || fail "database folder left after delete"
echo "PASS"
