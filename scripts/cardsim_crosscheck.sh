#!/usr/bin/env bash
# Cross-check of the card simulator against a PIV implementation written elsewhere: OpenSC's
# PKCS#11 module lists the simulated card's certificates and keys, logs in, signs with the 9A
# key (RSA PKCS#1 v1.5, SHA-256) and the 9C key (ECDSA P-256), and openssl verifies both
# signatures with the certificates' public keys. Then wrong PINs count down and block the PIN.
#
#   cardsim_crosscheck.sh [path/to/og-cardsim] [fixture]
#
# The fixture (default typical) must hold a PIV applet with PIN 123456, a 9A RSA-2048 and a 9C
# P-256 key with their certificates. On a Tessarine family card the ACA must then report the
# same blocked PIN (on the PIV-managed 2.7 card it owns the PIN).
# Needs the harness's pcscd (scripts/harness.sh start) and reader "Virtual PCD 00 00" free.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
sim=${1:-${OG_BUILD_DIR:-$root/build}/og-cardsim}
fixture=${2:-typical}
module=${OPENSC_PKCS11:-/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so}
reader="Virtual PCD 00 00"

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

for tool in opensc-tool pkcs11-tool openssl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ -x "$sim" ] || fail "no simulator at $sim"
[ -f "$module" ] || fail "OpenSC PKCS#11 module missing: $module"
opensc-tool -l 2>/dev/null | grep -q "$reader" ||
  fail "pcscd does not show \"$reader\"; start the harness first (scripts/harness.sh start)"

work=$(mktemp -d /tmp/og-crosscheck.XXXXXX)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The simulator's state goes to a scratch file so that blocking the PIN leaves the fixture intact.
"$sim" --fixture "$fixture" --reader 0 --journal "$work/journal" --state "$work/state.json" \
  </dev/null >"$work/sim.log" 2>&1 &
sim_pid=$!

p11() { pkcs11-tool --module "$module" --slot-index 0 "$@"; }

step "ATR through pcscd"
expected_atr=$("$sim" --fixture "$fixture" --print-atr | sed 's/../&:/g; s/:$//' | tr 'A-F' 'a-f')
atr=
for _ in $(seq 1 50); do
  # An earlier card may still show for a moment after its simulator ended.
  atr=$(opensc-tool --reader 0 -a 2>/dev/null | tail -1) && [ "$atr" = "$expected_atr" ] && break
  sleep 0.2
done
[ "$atr" = "$expected_atr" ] || fail "opensc-tool -a printed '$atr', expected '$expected_atr'"
echo "$atr"

step "certificates and keys"
p11 --login --pin 123456 --list-objects >"$work/objects" 2>&1 || { cat "$work/objects"; fail "listing objects"; }
for want in "Certificate for PIV Authentication" "Certificate for Digital Signature" "PIV AUTH key" "SIGN key"; do
  grep -q "$want" "$work/objects" || { cat "$work/objects"; fail "OpenSC does not list \"$want\""; }
done

echo "message signed through OpenSC" >"$work/data"
for entry in "01 SHA256-RSA-PKCS 9A" "02 ECDSA-SHA256 9C"; do
  read -r id mech slot <<<"$entry"
  step "sign with the $slot key ($mech)"
  p11 --read-object --type cert --id "$id" -o "$work/$slot.der" >/dev/null 2>&1 || fail "reading certificate $id"
  openssl x509 -inform DER -in "$work/$slot.der" -pubkey -noout >"$work/$slot.pub"
  extra=()
  [ "$mech" = ECDSA-SHA256 ] && extra=(--signature-format openssl)
  p11 --login --pin 123456 --sign --id "$id" -m "$mech" "${extra[@]}" -i "$work/data" -o "$work/$slot.sig" \
    >"$work/sign.log" 2>&1 || { cat "$work/sign.log"; fail "signing with $slot"; }
  openssl dgst -sha256 -verify "$work/$slot.pub" -signature "$work/$slot.sig" "$work/data" ||
    fail "openssl does not verify the $slot signature"
done

step "wrong PINs count down, the third blocks"
# Status words of the PIN-carrying VERIFY commands (00 20 00 80 08 ...), in order.
verify_words() {
  grep -oE '"command":"0020008008[0-9A-F]*","response":"[0-9A-F]{4}"' "$work/journal" | sed -E 's/.*"response":"//; s/"$//'
}
before=$(verify_words | wc -l)
for i in 1 2 3 4; do
  p11 --login --pin 999999 --list-objects >"$work/login$i" 2>&1 && fail "login with a wrong PIN succeeded"
done
grep -q CKR_PIN_INCORRECT "$work/login1" || { cat "$work/login1"; fail "first wrong PIN not reported as CKR_PIN_INCORRECT"; }
grep -q CKR_PIN_LOCKED "$work/login4" || { cat "$work/login4"; fail "blocked PIN not reported as CKR_PIN_LOCKED"; }
words=$(verify_words | tail -n +"$((before + 1))" | tr '\n' ' ')
[ "$words" = "63C2 63C1 63C0 6983 " ] || fail "VERIFY answers were '$words', expected '63C2 63C1 63C0 6983'"
echo "$words"
p11 --login --pin 123456 --list-objects >/dev/null 2>&1 && fail "the right PIN still works on a blocked card"

if grep -qE '"(tessarine|gscis)"' "$work/state.json"; then
  step "the access-control applet reports the same blocked PIN"
  # OpenSC's PIV driver would select its applet again before each command; the default driver does not.
  aca=$(opensc-tool --reader 0 --card-driver default -s 00A4040007A0000000791000 -s 00200000 2>&1) || { echo "$aca"; fail "raw APDUs"; }
  echo "$aca" | tail -1 | grep -q 'SW1=0x69, SW2=0x83' || { echo "$aca"; fail "ACA VERIFY status is not 6983"; }
  echo "6983"
fi
echo "PASS ($fixture)"
