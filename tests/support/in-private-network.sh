#!/usr/bin/env bash
# Runs a command in a network namespace of its own, holding the loopback interface and a second
# interface (a veth pair) with private IPv4 and IPv6 addresses: fixed ports are free whatever else runs
# on the machine, and the machine has addresses that are not loopback. Where no namespace can be made
# (neither root nor user namespaces), the command runs as it is, on the machine's own network.
#   in-private-network.sh COMMAND [ARGUMENT…]
set -euo pipefail
if [ "${KB_IN_PRIVATE_NETWORK:-}" != 1 ]; then
    export KB_IN_PRIVATE_NETWORK=1
    if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
        exec unshare -n "$0" "$@"
    elif unshare -r -n true 2>/dev/null; then
        exec unshare -r -n "$0" "$@"
    fi
    echo "in-private-network: no network namespace available; running on the machine's network" >&2
    exec "$@"
fi
ip link set lo up
ip link add kb-net0 type veth peer name kb-net1
ip address add 10.254.0.1/24 dev kb-net0
ip -6 address add fd6b:6200::1/64 dev kb-net0 nodad
ip link set kb-net0 up
ip link set kb-net1 up
exec "$@"
