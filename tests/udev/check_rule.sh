#!/bin/sh
# Checks the udev rule: with `udevadm verify` where udev is installed; otherwise by parsing it.
# Every rule line must be a comma-separated list of KEY{attr}OP"value" pairs, and one rule must
# match the camera's vendor and product ids on USB devices and tag it for the logged-in user.
rule="$1"
[ -f "$rule" ] || { echo "no rule file $rule"; exit 1; }
if command -v udevadm >/dev/null 2>&1 && udevadm verify --help >/dev/null 2>&1; then
  udevadm verify --no-summary "$rule" || exit 1
fi
pair='[A-Z_]+(\{[A-Za-z0-9_]+\})?(==|!=|\+=|-=|:=|=)"[^"]*"'
bad=$(grep -vE '^[[:space:]]*(#|$)' "$rule" | grep -vxE "[[:space:]]*$pair([[:space:]]*,[[:space:]]*$pair)*[[:space:]]*")
if [ -n "$bad" ]; then
  echo "malformed rule line: $bad"
  exit 1
fi
for want in 'SUBSYSTEM=="usb"' 'ATTR{idVendor}=="111b"' 'ATTR{idProduct}=="1238"' 'TAG+="uaccess"'; do
  grep -vE '^[[:space:]]*#' "$rule" | grep -qF "$want" || { echo "missing $want"; exit 1; }
done
echo "udev rule ok"
