#!/usr/bin/env bash
# Creates or removes the private wine prefix that the runner tests share during one CTest run.
#   wineprefix.sh create <prefix>   a fresh 64-bit prefix without a window manager hand-off
#   wineprefix.sh remove <prefix>   stops the prefix's wineserver and deletes the prefix
set -euo pipefail
action=$1
prefix=$2
wine_dir=/usr/lib/wine
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers and no menu entries written into the home folder.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# -k only asks the server to end; -w waits until it has, so that a new prefix made in the same place
# never meets the old server.
stop_server() {
    if [ -d "$prefix" ]; then
        "$wine_dir/wineserver" -k 2>/dev/null || true
        "$wine_dir/wineserver" -w 2>/dev/null || true
    fi
}

case $action in
create)
    stop_server
    rm -rf "$prefix"
    mkdir -p "$prefix"
    "$wine_dir/wine64" wineboot --init
    # Without a window manager on the X server, wine would wait seconds for one on every
    # destroyed window unless it manages the windows itself.
    "$wine_dir/wine64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f
    "$wine_dir/wineserver" -w
    ;;
remove)
    stop_server
    rm -rf "$prefix"
    ;;
*)
    echo "usage: $0 create|remove <prefix>" >&2
    exit 2
    ;;
esac
