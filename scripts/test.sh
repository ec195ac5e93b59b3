#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs what is missing, builds, runs ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
# Includes point one way; an upward include fails the suite before anything is built.
"$root/scripts/check_layers.sh"
"$root/scripts/build.sh"
build=${OG_BUILD_DIR:-$root/build}
if [ -x "$root/scripts/harness.sh" ]; then
  "$root/scripts/harness.sh" start
  trap '"$root/scripts/harness.sh" stop' EXIT
fi
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
