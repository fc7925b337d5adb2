#!/bin/sh
# Instructions per message of the device mix: bench_device under callgrind at two pass counts,
# the difference divided by the extra messages (start-up and warm-up cancel out).
#   bench/callgrind.sh <build dir> [passes1] [passes2]
set -eu
exe="$1/bench/bench_device"
a="${2:-20}"
b="${3:-120}"
lines=24
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ir() {
    valgrind --tool=callgrind --callgrind-out-file="$tmp/out.$1" "$exe" --mix-passes="$1" >/dev/null 2>"$tmp/log.$1"
    sed -n 's/^summary: *//p' "$tmp/out.$1"
}
ia=$(ir "$a")
ib=$(ir "$b")
echo "instructions per message: $(( (ib - ia) / ((b - a) * lines) ))  (passes $a: $ia, passes $b: $ib)"
echo "profile of $b passes: $tmp/out.$b (kept with KEEP=1)"
if [ "${KEEP:-0}" = 1 ]; then cp "$tmp/out.$b" "./callgrind.out.bench_device"; fi
