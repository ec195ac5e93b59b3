#!/usr/bin/env bash
# Fails when a source file includes a header from a layer above its own.
#
# The layers, top to bottom, one a line: its part (the module or the simulator) and the
# path patterns of its files. A file may include files of its own layer and of the layers
# below it in the same part, nothing above and nothing of the other part. The first
# pattern that matches a path names its layer; "dir/*/" means any folder inside dir.
# Files outside every layer (tests/, bench/) may include anything.
#
# Usage: scripts/check_layers.sh [ROOT]   (ROOT: a source tree, default this checkout)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

layers='
module  p11/
module  middleware/cards/card_factory. middleware/cards/families.
module  middleware/cards/*/
module  middleware/cards/
module  middleware/token/
module  middleware/crypto/
module  middleware/api/
module  middleware/reader/
module  authcache/
module  config/
module  platform/
module  common/
sim     tools/cardsim/applets.cpp tools/cardsim/main.cpp
sim     tools/cardsim/*/
sim     tools/cardsim/
'

cd "$root"
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  files=$(git ls-files -co --exclude-standard -- '*.h' '*.hpp' '*.cpp')
else
  files=$(find . -path ./build -prune -o \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) -print | sed 's|^\./||')
fi

# "file<TAB>included path" for every quoted include.
for f in $files; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" | sed "s|^|$f\t|"
done | awk -F'\t' -v layers="$layers" '
  BEGIN {
    n = split(layers, lines, "\n"); k = 0
    for (i = 1; i <= n; i++) {
      m = split(lines[i], w, " ")
      if (m < 2) continue
      rank++
      for (j = 2; j <= m; j++) { k++; stack[k] = w[1]; pat[k] = w[j]; rank_of[k] = rank; first[rank] = w[2] }
    }
    count = k; bad = 0
  }
  # The rank of the first pattern that matches (0: outside every layer); sets hit.
  function layer(path,   i, p, rest) {
    for (i = 1; i <= count; i++) {
      p = pat[i]
      if (p ~ /\*\/$/) {
        p = substr(p, 1, length(p) - 2)
        if (index(path, p) == 1) { rest = substr(path, length(p) + 1); if (index(rest, "/") > 1) { hit = i; return rank_of[i] } }
      } else if (index(path, p) == 1) { hit = i; return rank_of[i] }
    }
    return 0
  }
  {
    from = layer($1); from_part = stack[hit]
    if (!from) next
    to = layer($2); to_part = stack[hit]
    if (!to) {
      printf "%s: includes \"%s\", which belongs to no layer\n", $1, $2; bad++
    } else if (to_part != from_part) {
      printf "%s: includes \"%s\" of the other part (%s, not %s)\n", $1, $2, to_part, from_part; bad++
    } else if (to < from) {
      printf "%s (layer %s) includes \"%s\" from the layer above (%s)\n", $1, first[from], $2, first[to]; bad++
    }
  }
  END {
    if (bad) { printf "%d upward or foreign include(s); the layer order is in scripts/check_layers.sh\n", bad; exit 1 }
  }'
