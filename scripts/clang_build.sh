#!/usr/bin/env bash
# Builds the whole tree (library, module, simulator, tests, benchmarks) with Debian's clang 16
# in a build directory of its own, every warning an error, so that the code stays
# warning-free with clang as with g++ (the fuzz build uses clang). Not part of
# scripts/test.sh: a second full build would double the suite's build time.
#
#   clang_build.sh [target ...]   (default: everything)
#
# Environment: OG_CLANG_BUILD_DIR (default <root>/build-clang), OG_CLANG_JOBS (default 2).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${OG_CLANG_BUILD_DIR:-$root/build-clang}
jobs=${OG_CLANG_JOBS:-2}

"$root/scripts/deps.sh" clang-16
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j"$jobs" "${targets[@]}"
