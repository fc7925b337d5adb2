#!/bin/bash
# CPU time of an idle simulated board with nothing attached to its USB host end: tessarin-sim in
# real time with every way in turned off, so only the supervisor (with the host end's I/O thread)
# and the firmware process run. Prints user + system time of each over the window, per thread.
#
#     bench/idle-cpu.sh build/h-usb 10
set -euo pipefail
build=${1:?build directory}
seconds=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/Simulator/tessarin-sim" --no-scpi --no-usbip --no-control --no-pty --serial 000777 \
    --trace "$work/trace.log" --eeprom "$work/eeprom.bin" < /dev/null > "$work/out.log" 2>&1 &
sim=$!
# The firmware is up once its trace reports the USB voltage monitor of the first loop pass.
for _ in $(seq 100); do
    grep -q VBUS_DET_CTRL_Pin "$work/trace.log" 2>/dev/null && break
    sleep 0.1
done
firmware=$(pgrep -P "$sim" | head -1)
sleep 1  # the first passes after the start are not idle yet

# Thread id, name (blanks as '_'), utime + stime in clock ticks.
ticks() {
    for f in /proc/"$1"/task/*/stat; do
        python3 -c 'import sys
s = open(sys.argv[1]).read()
head, rest = s[:s.rindex(")")], s[s.rindex(")") + 2:].split()
tid, name = head.split(" (", 1)
print(tid, name.replace(" ", "_"), int(rest[11]) + int(rest[12]))' "$f"
    done
}
ticks "$sim" > "$work/s1"; ticks "$firmware" > "$work/f1"
t1=$(date +%s.%N)
sleep "$seconds"
ticks "$sim" > "$work/s2"; ticks "$firmware" > "$work/f2"
t2=$(date +%s.%N)
# The window runs from the first snapshot's end to the second's end.
seconds=$(echo "$t2 - $t1" | bc -l)
kill -TERM "$sim"
wait "$sim" || true

hz=$(getconf CLK_TCK)
report() {
    join "$1" "$2" | awk -v hz="$hz" -v s="$seconds" -v who="$3" '
        { d = $5 - $3; total += d; printf "  %s thread %s %s: %.2f s (%.2f %%)\n", who, $1, $2, d / hz, 100 * d / hz / s }
        END { printf "%s: %.2f s of CPU in %.2f s (%.2f %% of one core)\n", who, total / hz, s, 100 * total / hz / s }'
}
report <(sort "$work/s1") <(sort "$work/s2") supervisor
report <(sort "$work/f1") <(sort "$work/f2") firmware
