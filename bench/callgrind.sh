#!/bin/sh
# Instructions per message of the device mix: bench_device under callgrind at two pass counts,
# the difference divided by the extra messages (start-up and warm-up cancel out); then the same
# for each line of the mix (inclusive cost of its lineOfMix<K> function).
#   bench/callgrind.sh <build dir> [passes1] [passes2]
set -eu
exe="$1/bench/bench_device"
a="${2:-10}"
b="${3:-60}"
lines=24
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
run() {
    valgrind --tool=callgrind --callgrind-out-file="$tmp/out.$1" "$exe" --mix-passes="$1" >/dev/null 2>"$tmp/log.$1"
}
total() { sed -n 's/^summary: *//p' "$tmp/out.$1"; }
# "K instructions" for every line function of a profile.
perline() {
    callgrind_annotate --inclusive=yes --threshold=100 "$tmp/out.$1" 2>/dev/null |
        sed -n 's/^ *\([0-9,]*\) ([^)]*) *[^ ]*:void (anonymous namespace)::lineOfMix<\([0-9]*\)ul*>.*/\2 \1/p' |
        tr -d ',' | sort -n -k1,1 -u
}
run "$a"
run "$b"
ia=$(total "$a")
ib=$(total "$b")
echo "instructions per message: $(( (ib - ia) / ((b - a) * lines) ))  (passes $a: $ia, passes $b: $ib)"
perline "$a" >"$tmp/la"
perline "$b" >"$tmp/lb"
join "$tmp/la" "$tmp/lb" | while read -r k ca cb; do
    echo "line $k: $(( (cb - ca) / (b - a) ))"
done
if [ "${KEEP:-0}" = 1 ]; then cp "$tmp/out.$b" "./callgrind.out.bench_device"; fi
