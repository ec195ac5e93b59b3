#!/usr/bin/env bash
# The module against OpenSC's on simulated cards in pcscd's virtual readers: the slot listing
# of a short application run (og_bench_module), then token listing, login and RSA-2048 and
# P-256 signatures on a personalised T6200 with the card's APDUs per step (og_bench_sign),
# then whole pkcs11-tool processes with either module on one simulated T6200 (below).
# Each part starts pcscd through scripts/harness.sh and stops what it started; run it while
# no other card test uses the readers.
#   bench.sh [rounds]          rounds of each (default 21 for the programs, 11 for processes)
# With OG_BENCH_PROCESSES_ONLY=1 only the process table runs, and OG_BENCH_MODULE names
# another build of this module for it (an older one, to compare).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OG_BUILD_DIR:-$root/build}
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
if [ "${OG_BENCH_PROCESSES_ONLY:-0}" = 1 ]; then
  cmake --build "$build" -j "$(nproc)" --target og_pcsc_count og-cardsim
else
  cmake --build "$build" -j "$(nproc)" --target og_bench_module og_bench_sign og_pcsc_count og-cardsim tessarine-pkcs11
  "$build/bench/og_bench_module" "$@"
  echo
  "$build/bench/og_bench_sign" "$@"
  echo
fi

# --- Whole processes -----------------------------------------------------------------------
# The four pkcs11-tool processes a user meets (list slots, list objects, log in and list,
# log in and sign once), with this module and with OpenSC's on the same card in one pcscd,
# alternating, each timed from start to exit; medians and their ratio per row. Then one
# more run of each with a counting stand-in for libpcsclite.so.1 in front (bench/pcsc_count.c)
# gives the process's PC/SC calls by kind; every SCardTransmit is one APDU exchange.
# Both modules run warm: ours with its persistent card cache filled by a first run.
runs=${1:-11}
[ "$runs" -ge 10 ] || runs=10
ours=${OG_BENCH_MODULE:-$build/libtessarine-pkcs11.so}
opensc=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so
counter=$build/bench/pcsc-count
pin=123456
work=$(mktemp -d "${TMPDIR:-/tmp}/og-bench-processes-XXXXXX")
started_harness=0
cleanup() {
  "$root/scripts/harness.sh" sim-stop 0 >/dev/null 2>&1 || true
  [ "$started_harness" = 1 ] && "$root/scripts/harness.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
export OG_REGISTRY_MACHINE=$work/machine OG_REGISTRY_USER=$work/user
mkdir -p "$OG_REGISTRY_MACHINE" "$OG_REGISTRY_USER"
head -c 1000 /dev/zero | tr '\0' 'Z' >"$work/data"

if ! [ -S /run/pcscd/pcscd.comm ]; then started_harness=1; fi
"$root/scripts/harness.sh" start >/dev/null 2>&1
"$root/scripts/harness.sh" sim-start 0 t6200 >/dev/null 2>&1
tool() { pkcs11-tool --module "$1" --slot-index 0 "${@:2}"; }
# The card is in the reader once pkcs11-tool sees a token there.
for _ in $(seq 1 100); do
  tool "$opensc" -T 2>/dev/null | grep -q "token label" && break
  sleep 0.1
done

# The first RSA private key's id, as each module numbers it.
rsa_id() {
  tool "$1" --login --pin "$pin" -O --type privkey 2>/dev/null |
    awk '/^Private Key Object; RSA/ {rsa = 1} rsa && /^ *ID:/ {print $2; exit}'
}
id_ours=$(rsa_id "$ours")
id_opensc=$(rsa_id "$opensc")
[ -n "$id_ours" ] && [ -n "$id_opensc" ] || { echo "bench: no RSA key found (ours '$id_ours', OpenSC '$id_opensc')" >&2; exit 1; }

names=("pkcs11-tool -L" "pkcs11-tool --slot-index 0 -O" "pkcs11-tool --login -O" "pkcs11-tool --login --sign (1 sig)")
# process <row> <module> <rsa id>
process() {
  case $1 in
    0) pkcs11-tool --module "$2" -L ;;
    1) tool "$2" -O ;;
    2) tool "$2" --login --pin "$pin" -O ;;
    3) tool "$2" --login --pin "$pin" --sign -m SHA256-RSA-PKCS --id "$3" -i "$work/data" -o "$work/sig" ;;
  esac
}
ms_of() { # milliseconds of one run of process <row> <module> <id>
  local t0 t1
  t0=$(date +%s%N)
  process "$@" >/dev/null 2>&1 || { echo "bench: '${names[$1]}' failed with $2" >&2; exit 1; }
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}
median() { sort -n | awk '{v[NR] = $1} END {printf "%.1f", v[int((NR + 1) / 2)] / 1000}'; }

for row in 0 1 2 3; do process $row "$ours" "$id_ours" >/dev/null 2>&1 || true; done  # warm the cache
for i in $(seq 1 "$runs"); do
  for row in 0 1 2 3; do
    ms_of $row "$ours" "$id_ours" >>"$work/ours.$row"
    ms_of $row "$opensc" "$id_opensc" >>"$work/opensc.$row"
  done
done

counts() { # PC/SC calls of one run of process <row> <module> <id>
  rm -f "$work/count"
  LD_LIBRARY_PATH=$counter${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} OG_PCSC_COUNT_FILE=$work/count \
    process "$@" >/dev/null 2>&1
  # pkcs11-tool itself makes no PC/SC call; the line is the module's.
  sed -E 's/begin=([0-9]+) end=([0-9]+) transmit=([0-9]+) status=([0-9]+) getstatuschange=([0-9]+) other=([0-9]+)/\3 \1\/\2 \4 \5 \6/' \
    "$work/count" | tail -1
}

echo "Whole pkcs11-tool processes on a simulated T6200 (fixture t6200) through pcscd; $runs alternating runs; medians"
printf '%-36s %-10s %9s %6s | %6s %11s %6s %6s %6s\n' process module ms ratio APDUs Begin/End Status GetSC other
for row in 0 1 2 3; do
  m_ours=$(median <"$work/ours.$row")
  m_opensc=$(median <"$work/opensc.$row")
  ratio=$(awk -v a="$m_ours" -v b="$m_opensc" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  read -r t bt st gs ot <<<"$(counts $row "$ours" "$id_ours")"
  printf '%-36s %-10s %9s %6s | %6s %11s %6s %6s %6s\n' "${names[$row]}" tessarine "$m_ours" "$ratio" "$t" "$bt" "$st" "$gs" "$ot"
  read -r t bt st gs ot <<<"$(counts $row "$opensc" "$id_opensc")"
  printf '%-36s %-10s %9s %6s | %6s %11s %6s %6s %6s\n' "" opensc "$m_opensc" "" "$t" "$bt" "$st" "$gs" "$ot"
done
