#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs what is missing, builds, starts
# pcscd with the two virtual readers and a simulated card in the first one, and shows
# through pkcs11-tool what the module makes of them. Stops what it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export OG_BUILD_DIR=${OG_BUILD_DIR:-$root/build}
module=$OG_BUILD_DIR/libtessarine-pkcs11.so

"$root/scripts/deps.sh"
"$root/scripts/build.sh"

# Private state: the harness stops only the pcscd and simulator that this run started.
work=$(mktemp -d /tmp/og-demo.XXXXXX)
export OG_HARNESS_DIR=$work/harness
cleanup() {
  "$root/scripts/harness.sh" stop || true
  rm -rf "$work"
}
trap cleanup EXIT

# The module's log goes to $work/logs: logging switched on in a registry tree of our own.
config="$work/registry/SOFTWARE/Orvane Global"
mkdir -p "$config/Logging/Products/Tessarine" "$config/TessarineAPI/Config" "$work/logs"
echo 1 >"$config/Logging/Products/Tessarine/Enabled.dword"
printf '%s' "$work/logs/" >"$config/TessarineAPI/Config/LOGGING_DIR.sz"
echo 1 >"$config/TessarineAPI/Config/LOGGING_VERBOSITY.dword"
export OG_REGISTRY_MACHINE=$work/registry OG_REGISTRY_USER=$work/user-registry

"$root/scripts/harness.sh" start
"$root/scripts/harness.sh" sim-start 0 typical
tool() { pkcs11-tool --module "$module" "$@" || true; }

# pcscd notices the simulated card at its next poll of the reader.
for _ in $(seq 1 50); do
  tool --list-slots >/dev/null 2>&1
  grep -aq "Unrecognized smart card in reader" "$work"/logs/*.log 2>/dev/null && break
  sleep 0.2
done
rm -f "$work"/logs/*

echo
echo "== The module"
tool --show-info
echo
echo "== Its slots: one per reader"
tool --list-slots
echo
echo "== What each slot holds (from the module's log)"
grep -ah "Returning with pInfo=CK_SLOT_INFO" "$work"/logs/*.log | tail -n 2 | sed -e 's/.*pInfo=/  /' -e 's/ \{2,\}/ /g'
if grep -aqh "Unrecognized smart card in reader" "$work"/logs/*.log; then
  grep -ah "Unrecognized smart card in reader" "$work"/logs/*.log | tail -n 1 | sed 's/.*|[^ ]* /  /'
  echo "  (a card is in \"Virtual PCD 00 00\"; no card family of this build claims the simulated PIV card yet,"
  echo "   so its slot shows no token)"
fi
grep -ah "Failed to connect to reader" "$work"/logs/*.log | tail -n 1 | sed 's/.*|[^ ]* /  /' || true
echo
echo "Done; stopping what this demo started."
