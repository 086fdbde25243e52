#!/usr/bin/env bash
# CTest entry: installs the pinned JavaScript client, starts a local backend on free ports, runs the
# conformance script against it and stops the backend again. Fails when any step fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export npm_config_cache="${npm_config_cache:-${HOME:-/root}/.npm}"

work=$(mktemp -d /tmp/kb-conformance.XXXXXX)
# The backend's database may run as the postgres user, which must reach its state folder below this one.
chmod 755 "$work"
started=""
cleanup() {
    if [ -n "$started" ]; then
        "$root/scripts/local-backend" stop "$work/backend" >/dev/null 2>&1 || echo "stopping the local backend failed" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Install into a scratch copy so that concurrent runs and the source tree stay apart.
cp "$here/package.json" "$here/package-lock.json" "$here/conformance.mjs" "$work/"
(cd "$work" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)

started=yes
KB_GATEWAY_PORT=0 "$root/scripts/local-backend" start "$work/backend" >"$work/start.out"
value() { sed -n "s/^$1=//p" "$work/start.out" | tail -n 1; }
export KB_BACKEND_URL KB_BACKEND_KEY
KB_BACKEND_URL=$(value KB_BACKEND_URL)
KB_BACKEND_KEY=$(value KB_BACKEND_KEY)
if [ -z "$KB_BACKEND_URL" ] || [ -z "$KB_BACKEND_KEY" ]; then
    echo "local-backend start printed no KB_BACKEND_URL/KB_BACKEND_KEY:" >&2
    cat "$work/start.out" >&2
    exit 1
fi

# Node 20 has a WebSocket client only behind a flag; from Node 22 on it is built in.
node_flags=()
if [ "$(node -p 'typeof WebSocket')" = undefined ]; then
    node_flags+=(--experimental-websocket --no-warnings)
fi
cd "$work"
node "${node_flags[@]}" conformance.mjs
