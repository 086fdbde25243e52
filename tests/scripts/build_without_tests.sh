#!/usr/bin/env bash
# A build without the tests and the benchmarks still makes both programs: varnholt_kb.exe, the Windows
# runner (cross-built with mingw-w64), and the Linux launcher. Configures into a temporary folder, checks
# that no test or benchmark target was configured and that both programs are, and builds the Windows
# runner, the one the tests' own build used to make. The launcher is only checked to be configured: it
# brings the engine and the plug-ins, which the normal build in CI has just compiled already.
#   tests/scripts/build_without_tests.sh [CMAKE ARGUMENTS…]
# Under CI=true warnings are errors and the flags are those of scripts/build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

build=$(mktemp -d /tmp/kb-build-without-tests-XXXXXX)
trap 'rm -rf "$build"' EXIT
werror=OFF
ci_flags=()
if [ "${CI:-}" = "true" ]; then
    werror=ON
    ci_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi

started=$SECONDS
cmake -S "$root" -B "$build" -G Ninja -DKB_BUILD_TESTS=OFF -DKB_BUILD_BENCH=OFF -DKB_WERROR=$werror \
    "${ci_flags[@]}" "$@" >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    fail "configuring without the tests failed"
}
configured=$SECONDS

# A target of the tests or the benchmarks in this build would mean that the switches do not hold. The
# list is read once into a variable: piping ninja into `grep -q` would let grep's early exit kill ninja
# with SIGPIPE, which pipefail reports as a missing target.
targets=$(ninja -C "$build" -t targets all)
left=$(sed -n -E 's/^(tst_[A-Za-z0-9_]+|bench_[A-Za-z0-9_]+): .*/\1/p' <<<"$targets" | sort -u)
[ -z "$left" ] || fail "the build without tests still has these targets: $(echo "$left" | tr '\n' ' ')"

grep -q '^tomevane: ' <<<"$targets" || fail "the build without tests has no Linux launcher target"
cmake --build "$build" --target kb_runner_windows >"$build/build.log" 2>&1 || {
    tail -n 60 "$build/build.log" >&2
    fail "building the Windows runner failed"
}

exe="$build/src/runner/windows/varnholt_kb.exe"
[ -f "$exe" ] || fail "no Windows runner at $exe"
file -b "$exe" | grep -q "PE32+ executable (GUI) x86-64" || fail "varnholt_kb.exe is not a 64-bit Windows program: $(file -b "$exe")"

echo "PASS: varnholt_kb.exe built, and the launcher configured, without tests or benchmarks" \
    "(configure $((configured - started)) s, build $((SECONDS - configured)) s)"
