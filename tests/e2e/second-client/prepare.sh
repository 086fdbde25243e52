#!/usr/bin/env bash
# Makes FOLDER ready to run the second client: the official JavaScript client at the version the
# conformance test pins, and Node.js 22 from the npm registry when the machine's own is older (as the
# conformance test does). Several tests may ask at once: they take turns, and a folder made from the
# same lock files is kept. Prints the folder that holds the node to run on its last line.
set -euo pipefail
folder=$1
here=$(cd "$(dirname "$0")" && pwd)
pinned="$here/../../conformance"
export npm_config_cache="${npm_config_cache:-${HOME:-/root}/.npm}"
mkdir -p "$folder"
exec 9>"$folder/.lock"
flock 9

stamp=$(cat "$pinned/package-lock.json" "$pinned/node-runtime/package-lock.json" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$folder/.stamp" 2>/dev/null || true)" != "$stamp" ]; then
    rm -rf "$folder/client" "$folder/node-runtime"
    mkdir -p "$folder/client"
    if [ "$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)" -lt 22 ]; then
        mkdir -p "$folder/node-runtime"
        cp "$pinned/node-runtime/package.json" "$pinned/node-runtime/package-lock.json" "$folder/node-runtime/"
        (cd "$folder/node-runtime" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) >&2
    fi
    cp "$pinned/package.json" "$pinned/package-lock.json" "$folder/client/"
    (cd "$folder/client" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) >&2
    echo "$stamp" >"$folder/.stamp"
fi
cp "$here/second-client.mjs" "$folder/client/"
if [ -x "$folder/node-runtime/node_modules/.bin/node" ]; then
    echo "$folder/node-runtime/node_modules/.bin"
else
    dirname "$(command -v node)"
fi
