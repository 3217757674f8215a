#!/bin/sh
# Checks that no folder of src/ includes a header of a folder above it in the layer list of
# src/README.md (the numbered lines "N. `folder/`: ...").
set -eu
src="$1"
order=$(sed -n 's/^[0-9]*\. `\([a-z]*\)\/`.*/\1/p' "$src/README.md")
rank() { echo "$order" | grep -n -x "$1" | cut -d: -f1; }
bad=0
for dir in $order; do
  r_from=$(rank "$dir")
  for inc in $(grep -rhoE '^#include "[a-z]+/' "$src/$dir" 2>/dev/null | sed 's/#include "//; s/\///' | sort -u); do
    r_to=$(rank "$inc" || true)
    [ -z "$r_to" ] && continue
    if [ "$r_to" -gt "$r_from" ]; then
      echo "layer violation: src/$dir includes src/$inc:" >&2
      grep -rn "^#include \"$inc/" "$src/$dir" >&2
      bad=1
    fi
  done
done
[ -n "$order" ] || { echo "no layer list in $src/README.md" >&2; exit 1; }
exit $bad
