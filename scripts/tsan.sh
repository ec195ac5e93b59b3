#!/usr/bin/env bash
# Runs the multi-threaded stress tests under ThreadSanitizer, in a build directory of its own:
# the reader layer's two threads with nested transactions on one reader, and two threads that
# begin a new reader's first transaction (and its contactless probe) at once (in-process PC/SC
# backend), the credential cache hammered by threads on several tokens, the PKCS#11
# layer's locks (threads on one session, sessions opened and closed against table rebuilds),
# the module's slot and token queries called by several threads through the function
# list while a card is pulled out and put back (in-process backend, so no pcscd is needed),
# threads that sign, reload, list and describe one PIV card object, and a T6200 card object
# signing while another thread reloads it in full.
#
#   tsan.sh [gtest filter for og_test_reader]
#
# Environment: OG_TSAN_BUILD_DIR (default <root>/build-tsan), OG_TSAN_JOBS (default 2),
# OG_TSAN_REPEAT (default 3: the stress test runs this many times).
# Exits non-zero when the build fails, the test fails, or ThreadSanitizer reports anything.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${OG_TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${OG_TSAN_JOBS:-2}
repeat=${OG_TSAN_REPEAT:-3}
filter=${1:-'ReaderInproc.TwoThreads*'}

# -O1 -g1 (line tables only) keeps the build short and the stacks readable.
# -Wno-tsan: Crypto++'s singletons use atomic fences, which the sanitizer cannot model;
# the reader code does not touch them.
flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j"$jobs" --target og_test_reader og_test_token og_test_p11_layer og_test_p11_inproc og_test_piv og_test_tessarine

# Any report fails the run (exit code 66), with both stacks of a lock-order inversion.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}"
# ThreadSanitizer's shadow memory needs a fixed address layout; some kernels randomise
# mappings too widely for it, so the tests run without address randomisation when possible.
norandom=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi
"${norandom[@]}" "$build/tests/reader/og_test_reader" --gtest_filter="$filter" --gtest_repeat="$repeat" --gtest_brief=1
"${norandom[@]}" "$build/tests/token/og_test_token" --gtest_filter='CacheHammer.*' --gtest_repeat="$repeat" --gtest_brief=1
"${norandom[@]}" "$build/tests/p11_layer/og_test_p11_layer" --gtest_filter='SessionThreads.*:LockOrder.*' \
  --gtest_repeat="$repeat" --gtest_brief=1
"${norandom[@]}" "$build/tests/p11_inproc/og_test_p11_inproc" --gtest_filter='*ConcurrentQueries.*' \
  --gtest_repeat="$repeat" --gtest_brief=1
"${norandom[@]}" "$build/tests/piv/og_test_piv" --gtest_filter='PIVCache.ThreadsShareOneCardObject' --gtest_repeat="$repeat" --gtest_brief=1
"${norandom[@]}" "$build/tests/tessarine/og_test_tessarine" --gtest_filter='T6200Crypto.SigningWhileAnotherThreadReloads' \
  --gtest_repeat="$repeat" --gtest_brief=1
