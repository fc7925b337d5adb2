#!/usr/bin/env bash
# tessarin-sim --stdio end to end, through the whole USB path of the firmware: replies exactly as
# the device sends them, trace and board events on standard error, bad lines that leave the
# device answering, a restart the bridge survives, settings that outlive a run in the EEPROM file.
set -euo pipefail
sim=$1
version=${2//./\\.}  # the build's firmware version, its dots literal in the patterns
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/err" ] && tail -20 "$work/err"; exit 1; }
run() { "$sim" --stdio --no-scpi --no-usbip --no-control --eeprom "$work/ee.bin" "$@"; }

reply=$(printf '*IDN?;*OPC?\nPORT3 ON\nPORT3?\nFOO\nSYST:ERR?\n' | run 2>"$work/err") || fail "status $?"
[[ "$reply" =~ ^\"TESSARIN-[0-9]{6},$version\",1$'\n'1$'\n'\"-113,\"Undefined\ header\;FOO\"\"$ ]] \
  || fail "replies: $reply"
grep -q 'setPortPattern OFF,OFF,ON,OFF,OFF,OFF,' "$work/err" || fail "no trace on stderr"
grep -q '{"event":"port","port":3,"power":true,"data":true}' "$work/err" || fail "no port event"

# Binary junk and an over-long line get the device's own answer; the next query is answered.
reply=$( { head -c 3000 /dev/zero | tr '\0' 'x'; printf '\n\001\377\376junk\n*IDN?\n'; } | run 2>/dev/null) \
  || fail "junk run status $?"
[[ "$reply" =~ \"TESSARIN-[0-9]{6},$version\"$ ]] || fail "after junk: $reply"

# Feeds lines through a fifo, so the script can wait for the device's restart in between.
start_fed() {
  rm -f "$work/in" "$work/err" "$work/out"
  mkfifo "$work/in"
  run <"$work/in" >"$work/out" 2>"$work/err" &
  pid=$!
  exec 3>"$work/in"
}
# Waits until standard error holds $2 lines matching $1 (the simulator writes its events there).
wait_for() {
  local deadline=$((SECONDS + 30))
  until [ "$(grep -c -F -- "$1" "$work/err" || true)" -ge "$2" ]; do
    [ $SECONDS -lt $deadline ] || fail "no \"$1\" (x$2) on stderr"
    sleep 0.05
  done
}
finish_fed() {
  exec 3>&-
  wait "$pid" || fail "fed run status $?"
  pid=
}

start_fed
wait_for '"event":"usb","connected":true' 1
printf 'PORT2 ON\nPORT2:NAME "Printer 2"\n*SAV\n*OPC?\nSYST:REST\n' >&3
wait_for '"event":"reset","cause":"software reset"' 1
wait_for '"event":"usb","connected":true' 2
printf 'PORT2?\n' >&3
finish_fed
[ "$(cat "$work/out")" = "$(printf '1\n1')" ] || fail "after restart: $(cat "$work/out")"

start_fed
wait_for '"event":"usb","connected":true' 1
printf 'PORT2?;PORT2:NAME?\nSYST:FPR\n' >&3
wait_for '"event":"reset"' 1
wait_for '"event":"usb","connected":true' 2
printf 'PORT2?;PORT2:NAME?\n' >&3
finish_fed
[ "$(cat "$work/out")" = "$(printf '1,"Printer 2"\n0,"-"')" ] || fail "second run: $(cat "$work/out")"
echo "console ok"
