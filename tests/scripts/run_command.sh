#!/usr/bin/env bash
# scripts/run as a user meets it: without a display it says so (and how to run it) before installing or
# building anything; when the program closes, however it closes, it says how to stop the local backend;
# and scripts/run --stop stops the local backend it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
: "${KB_GATEWAY_BIN:?names the built kb-gateway (CTest sets it)}" "${KB_WORKER_BIN:?names the built kb-worker}"

scratch=$(mktemp -d /tmp/kb-run-XXXXXX)
export KB_LOCAL_BACKEND_DIR="$scratch/state" KB_BUILD_DIR="$scratch/build" KB_GATEWAY_PORT=0
cleanup() {
    "$root/scripts/local-backend" delete >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A display number that no X server uses here.
display=$((900 + RANDOM % 9000))
while [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done

# A fresh machine: the commands scripts/run needs before installing anything, but no xdpyinfo (nor the
# package tools, so that install-deps stops at once).
bare="$scratch/bare-bin"
mkdir -p "$bare"
for tool in bash dirname cat timeout; do ln -s "$(command -v "$tool")" "$bare/$tool"; done

# name | environment | what the message must say
cases=(
    "no display variable|-u DISPLAY|there is no display"
    "only a Wayland display|-u DISPLAY WAYLAND_DISPLAY=wayland-0|there is no display"
    "display that cannot be opened|DISPLAY=:$display|the display :$display cannot be opened"
    "display that cannot be opened, without xdpyinfo|DISPLAY=:$display PATH=$bare|the display :$display cannot be opened"
    "remote display that cannot be opened, without xdpyinfo|DISPLAY=127.0.0.1:$display PATH=$bare|the display 127.0.0.1:$display cannot be opened"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name environment expected <<<"$entry"
    status=0
    # shellcheck disable=SC2086 # the environment column is a list of env arguments
    env $environment "$root/scripts/run" >"$scratch/out" 2>&1 || status=$?
    [ "$status" -eq 1 ] || fail "$name: exit status $status, expected 1"
    grep -q -F "$expected" "$scratch/out" || fail "$name: the message does not say \"$expected\": $(cat "$scratch/out")"
    grep -q -F "xvfb-run" "$scratch/out" || fail "$name: the message does not say how to run without a display"
    [ ! -e "$KB_BUILD_DIR" ] || fail "$name: it built before saying there is no display"
done

# The closing hint, from a copy of scripts/run whose neighbours are stand-ins: installing, building and
# the local backend record that they ran, the display answers, and the program closes as each case says.
clone="$scratch/clone"
mkdir -p "$clone/scripts" "$clone/bin" "$clone/build/program"
cp "$root/scripts/run" "$clone/scripts/run"
for step in install-deps build local-backend; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$step" "$scratch/steps" >"$clone/scripts/$step"
done
printf '#!/bin/sh\nexit 0\n' >"$clone/bin/xdpyinfo"
cat >"$clone/build/program/tomevane" <<'PROGRAM'
#!/usr/bin/env bash
echo "program: open"
case $1 in
exit-*) echo "program: closing"; exit "${1#exit-}" ;;
wait) : >"$KB_TEST_OPEN"; while :; do sleep 0.1; done ;; # ends by the signal's default action, like the program
esac
PROGRAM
chmod +x "$clone/scripts/"* "$clone/bin/xdpyinfo" "$clone/build/program/tomevane"
hint="The local backend keeps running with your data. Stop it with: scripts/run --stop"
clone_env=(DISPLAY=:0 "PATH=$clone/bin:$PATH" "KB_BUILD_DIR=$clone/build" "KB_TEST_OPEN=$scratch/open")

# name | argument to the program | exit status of scripts/run | the program's last line
closings=(
    "program closes normally|exit-0|0|program: closing"
    "program fails|exit-3|3|program: closing"
    "program ended with Ctrl+C|wait|130|program: open"
)
for entry in "${closings[@]}"; do
    IFS='|' read -r name argument expected last <<<"$entry"
    rm -f "$scratch/steps" "$scratch/open"
    status=0
    if [ "$argument" = wait ]; then
        # Ctrl+C reaches the whole foreground process group: scripts/run and the program. With job control
        # the background run gets a group of its own and does not ignore SIGINT.
        set -m
        env "${clone_env[@]}" "$clone/scripts/run" wait >"$scratch/out" 2>&1 &
        runner=$!
        set +m
        for _ in $(seq 300); do [ -e "$scratch/open" ] && break; sleep 0.1; done
        [ -e "$scratch/open" ] || fail "$name: the program did not open"
        kill -INT -- "-$runner"
        wait "$runner" || status=$?
    else
        env "${clone_env[@]}" "$clone/scripts/run" "$argument" >"$scratch/out" 2>&1 || status=$?
    fi
    [ "$status" -eq "$expected" ] || fail "$name: exit status $status, expected $expected: $(cat "$scratch/out")"
    grep -q -x "local-backend start" "$scratch/steps" || fail "$name: the local backend was not started"
    # The hint comes once, after the program's last words.
    [ "$(grep -c -F -x "$hint" "$scratch/out")" -eq 1 ] || fail "$name: no closing hint once: $(cat "$scratch/out")"
    if [ "$(tail -n 2 "$scratch/out" | head -n 1)" != "$last" ] || [ "$(tail -n 1 "$scratch/out")" != "$hint" ]; then
        fail "$name: the hint does not follow the program's last line: $(cat "$scratch/out")"
    fi
done

# Without xdpyinfo a display that is there passes the check: scripts/run goes on to install what is
# missing (which, without the package tools, fails there).
status=0
env PATH="$bare" "$root/scripts/run" >"$scratch/out" 2>&1 || status=$?
grep -q -F "cannot be opened" "$scratch/out" && fail "the display $DISPLAY was refused without xdpyinfo: $(cat "$scratch/out")"
grep -q -F "Installing:" "$scratch/out" || fail "with a display and without xdpyinfo it did not go on to install: $(cat "$scratch/out")"
[ "$status" -ne 0 ] || fail "install-deps succeeded without the package tools"

"$root/scripts/local-backend" start >/dev/null || fail "the local backend did not start"
gateway=$(cat "$KB_LOCAL_BACKEND_DIR/gateway.pid")
"$root/scripts/run" --stop || fail "scripts/run --stop failed"
! kill -0 "$gateway" 2>/dev/null || fail "the gateway still runs after scripts/run --stop"
"$root/scripts/local-backend" status >/dev/null 2>&1 && fail "the local backend reports running after --stop"
cluster=$(cat "$KB_LOCAL_BACKEND_DIR/cluster" 2>/dev/null || echo "$KB_LOCAL_BACKEND_DIR")
[ ! -e "$cluster/pgdata/postmaster.pid" ] || fail "PostgreSQL still runs after scripts/run --stop"
echo PASS
