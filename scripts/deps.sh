#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
#   deps.sh [extra package ...]   also those (other scripts' own tools)
set -euo pipefail
PACKAGES=(build-essential cmake pkg-config
  libcrypto++-dev libspdlog-dev libfmt-dev nlohmann-json3-dev zlib1g-dev
  libpcsclite-dev pcscd vsmartcard-vpcd libssl-dev openssl opensc gnutls-bin libengine-pkcs11-openssl libnss3-tools
  googletest libgtest-dev libgmock-dev libbenchmark-dev "$@")
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
