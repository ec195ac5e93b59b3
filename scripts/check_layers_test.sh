#!/usr/bin/env bash
# Tests scripts/check_layers.sh on small trees: one file with one include per case.
set -uo pipefail
check=$(cd "$(dirname "$0")" && pwd)/check_layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expected result | file | the header it includes
cases='
pass|platform/registry.cpp|common/ret.h
fail|common/logging.cpp|platform/process.h
pass|config/log_settings.cpp|platform/process.h
fail|middleware/reader/screader.h|middleware/api/token.h
pass|middleware/crypto/crypto_encoding.h|middleware/api/cryptoparams.h
fail|middleware/api/token.h|middleware/crypto/x509_min.h
fail|middleware/token/token.cpp|p11/pkcs11.h
pass|middleware/cards/piv/piv_card.h|middleware/cards/token_sc.h
pass|middleware/cards/tessarine/card.h|middleware/cards/piv/piv_card.h
fail|middleware/cards/token_sc.h|middleware/cards/piv/piv_object.h
pass|middleware/cards/families.cpp|middleware/cards/piv/piv_card.h
fail|middleware/cards/serial_number.cpp|middleware/cards/card_factory.h
pass|p11/token_source.cpp|middleware/cards/card_factory.h
fail|middleware/crypto/x509_min.cpp|elsewhere/thing.h
fail|middleware/reader/screader.cpp|tools/cardsim/card.hpp
fail|tools/cardsim/card.cpp|common/ret.h
fail|tools/cardsim/card.cpp|tools/cardsim/piv/piv_applet.hpp
pass|tools/cardsim/applets.cpp|tools/cardsim/piv/piv_state.hpp
pass|tools/cardsim/piv/piv_state.hpp|tools/cardsim/applets.hpp
pass|tests/reader/x_test.cpp|tools/cardsim/card.hpp
'

failures=0
n=0
while IFS='|' read -r expected file header; do
  [ -n "$expected" ] || continue
  n=$((n + 1))
  tree="$work/$n"
  mkdir -p "$tree/$(dirname "$file")"
  printf '#include "%s"\n' "$header" > "$tree/$file"
  if out=$("$check" "$tree" 2>&1); then got=pass; else got=fail; fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $file including $header: expected $expected, got $got"
    [ -n "$out" ] && echo "  $out"
    failures=$((failures + 1))
  elif [ "$got" = fail ] && ! grep -q "^$file" <<<"$out"; then
    echo "FAIL: $file including $header: the report does not name the file: $out"
    failures=$((failures + 1))
  fi
done <<<"$cases"

echo "$((n - failures)) of $n layer cases as expected"
[ "$failures" -eq 0 ]
