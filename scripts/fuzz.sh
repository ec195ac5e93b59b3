#!/usr/bin/env bash
# Fuzzes the decoders of outside data (card answers, certificates, keys, TLV maps, message
# encodings, credentials and service messages), and whole card families over card answers
# (fuzz_family_*: detection, loading, every object's attributes, diagnostics, login and
# signing; fuzz_registry_cache: what one card object caches, read back by a second), and the
# PKCS#11 entry points over card answers (fuzz_p11_entry: C_Initialize to C_Finalize), with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, built with Debian's clang in a
# build directory of its own.
# Each target starts from its committed seed corpus (fuzz/corpus/<target>/) and runs for
# the given time; new inputs go to a working corpus in the build directory, findings to
# <build>/artifacts/. Not part of scripts/test.sh.
#
#   fuzz.sh [seconds per target (default 60)] [target ...]   (default: every target)
#
# Environment: OG_FUZZ_BUILD_DIR (default <root>/build-fuzz), OG_FUZZ_PARALLEL (targets
# running at once, default 3), OG_FUZZ_BUILD_JOBS (default 4), OG_FUZZ_TIMEOUT (seconds one
# input may take before it counts as a finding, default 10), OG_FUZZ_RSS_MB (default 2048).
# Exits non-zero when the build fails or any target reports a finding (crash, sanitizer
# report, leak, uncaught exception, slow input, memory exhaustion).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${OG_FUZZ_BUILD_DIR:-$root/build-fuzz}
parallel=${OG_FUZZ_PARALLEL:-3}
build_jobs=${OG_FUZZ_BUILD_JOBS:-4}
input_timeout=${OG_FUZZ_TIMEOUT:-10}
rss_mb=${OG_FUZZ_RSS_MB:-2048}
all_targets=(fuzz_tlv fuzz_x509 fuzz_keys fuzz_encoding fuzz_service_messages fuzz_card_answers
  fuzz_family_t6200 fuzz_family_t4100 fuzz_family_t52 fuzz_family_dadi27 fuzz_family_piv fuzz_registry_cache
  fuzz_p11_entry)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

# The project's own packages, then the compiler and its fuzzing and sanitizer runtimes.
# clang 16: the code uses std::source_location, which libstdc++ 12 offers only to
# compilers with __builtin_source_location (clang 15 and later; Debian 12's clang 14 lacks it).
"$root/scripts/deps.sh" clang-16 libclang-rt-16-dev llvm-16

# Every object carries the sanitizers and the fuzzer's coverage hooks; only the targets link
# libFuzzer's main. -O1 -g keeps the runs fast and the stacks readable.
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -DOG_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"$build_jobs" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
mkdir -p "$build/artifacts" "$build/logs"

run_target() {
  local t=$1
  local work="$build/corpus/$t"
  local rc=0
  mkdir -p "$work"
  rm -f "$build/logs/$t.rc"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout="$input_timeout" -rss_limit_mb="$rss_mb" \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$work" "$root/fuzz/corpus/$t" \
    >"$build/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$t.rc"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "fuzzing $t for ${seconds} s"
  run_target "$t" &
done
wait

declare -A status
failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$build/logs/$t.rc" 2>/dev/null || echo missing)
  if [ "$rc" = 0 ]; then status[$t]=ok; else status[$t]=FINDING; failed=1; fi
done

printf '%-24s %-8s %14s %10s %8s\n' target result executions exec/s corpus
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(find "$build/corpus/$t" -type f | wc -l)
  printf '%-24s %-8s %14s %10s %8s\n' "$t" "${status[$t]}" "${execs:-?}" "${rate:-?}" "$corpus"
  if [ "${status[$t]}" != ok ]; then
    echo "--- $t: last lines of $log"
    tail -40 "$log"
  fi
done
exit "$failed"
