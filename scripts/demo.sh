#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs what is missing, builds, starts
# pcscd with the two virtual readers and a simulated card in the first one, and shows
# through pkcs11-tool what the module makes of them: the token, its objects, a login and
# a signature that openssl verifies. Stops what it started.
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
"$root/scripts/harness.sh" sim-start 0 t6200
tool() { pkcs11-tool --module "$module" "$@"; }

# pcscd notices the simulated card at its next poll of the reader.
for _ in $(seq 1 50); do
  tool --list-token-slots 2>/dev/null | grep -q "token label" && break
  sleep 0.2
done

echo
echo "== The module"
tool --show-info
echo
echo "== Its slots: one per reader, a simulated T6200 card in the first"
tool --list-slots
echo
echo "== The token's certificates and keys"
tool --list-objects --type cert
tool --login --pin 123456 --list-objects --type privkey
echo
# The first private key signs; its certificate's public key checks the signature.
id=$(tool --list-objects --type privkey --login --pin 123456 2>/dev/null | awk '/ID:/ {print $2; exit}')
printf 'A file signed by a simulated card.\n' >"$work/data.txt"
echo "== Signing a file with the key of id $id (SHA256-RSA-PKCS), after a login"
tool --login --pin 123456 --sign -m SHA256-RSA-PKCS --id "$id" -i "$work/data.txt" -o "$work/data.sig"
tool --read-object --type cert --id "$id" -o "$work/cert.der" >/dev/null
openssl x509 -inform DER -in "$work/cert.der" -pubkey -noout >"$work/pub.pem"
echo "== openssl checks the signature with the certificate's public key"
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/data.sig" "$work/data.txt"
echo
echo "The module's log of this run: $(ls "$work"/logs/*.log 2>/dev/null | wc -l) file(s) in $work/logs (removed on exit)."
echo "Done; stopping what this demo started."
