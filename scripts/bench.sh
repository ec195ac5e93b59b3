#!/usr/bin/env bash
# The module against OpenSC's on simulated cards in pcscd's virtual readers: the slot listing
# of a short application run (og_bench_module), then token listing, login and RSA-2048 and
# P-256 signatures on a personalised T6200 with the card's APDUs per step (og_bench_sign).
# Each starts pcscd through scripts/harness.sh and stops what it started; run it while no
# other card test uses the readers.
#   bench.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OG_BUILD_DIR:-$root/build}
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j "$(nproc)" --target og_bench_module og_bench_sign
"$build/bench/og_bench_module" "$@"
echo
"$build/bench/og_bench_sign" "$@"
