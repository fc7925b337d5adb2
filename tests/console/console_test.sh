#!/usr/bin/env bash
# tessarin-sim's console end to end: replies exactly as the parser returns them, errors on
# standard error, a restart that keeps reading, settings that outlive a run in the EEPROM file.
set -euo pipefail
sim=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

reply=$(printf "*IDN?;*OPC?\nPORT3 ON\nPORT3?\nFOO\nSYST:ERR?\n" | "$sim" 2>"$work/err")
[[ "$reply" =~ ^\"TESSARIN-[0-9]{6},1\.4\.1\",1$'\n'1$'\n'\"-113,\"Undefined\ header\;FOO\"\"$ ]] \
  || fail "replies: $reply"
grep -q 'error: -113,"Undefined header;FOO"' "$work/err" || fail "no error echo on stderr"
grep -q 'setPortPattern OFF,OFF,ON,OFF,OFF,OFF,' "$work/err" || fail "no trace on stderr"

# Saved settings outlive the run; a restart reads on with the next line.
printf 'PORT2 ON\nPORT2:NAME "Printer 2"\n*SAV\nSYST:REST\nPORT2?\n' | "$sim" --eeprom "$work/ee.bin" \
  2>/dev/null >"$work/a" || fail "first run status $?"
[ "$(cat "$work/a")" = "1" ] || fail "after restart: $(cat "$work/a")"
printf 'PORT2?;PORT2:NAME?\nSYST:FPR\nPORT2?;PORT2:NAME?\n' | "$sim" --eeprom "$work/ee.bin" \
  2>/dev/null >"$work/b" || fail "second run status $?"
[ "$(cat "$work/b")" = "$(printf '1,"Printer 2"\n0,"-"')" ] || fail "second run: $(cat "$work/b")"
echo "console ok"
