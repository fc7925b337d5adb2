#!/usr/bin/env bash
# Compares what two revisions' tessarin-sim show a user, for moves meant to change no behaviour.
#
#   scripts/compare-simulators.sh OLD_REV NEW_REV     run both, diff, exit 0 only if identical
#   scripts/compare-simulators.sh --build REV...      only build (and cache) those revisions
#
# Each revision is exported (git archive) into its own tree and built with the "sim" presets; the
# trees stay in $TESSARIN_SIM_CACHE (default /tmp/tessarin-sim-builds/<commit>) so pairs that share
# a revision build it once. JOBS (default 6) is the build's job count. Both binaries then run the
# same scenarios (banner per way in, info files, refusals and exit statuses, a --help listing, a
# scripted --stdio --virtual-time session with its trace, a console session), each with a fixed
# serial, free ports, its own XDG_RUNTIME_DIR, HOME and XDG_STATE_HOME.
#
# Normalised before the diff, nothing else: the run's own folder (<dir>), the simulator's pid
# (<pid>), the ports it picked or was refused (<scpi-port>, <usbip-port>, <control-port>,
# <busy-port>), its pseudo-terminals (<pty>), the time stamp at the head of each trace line
# (<time>), object addresses in the trace (<address>, e.g. "Open CDC 1 0x55..."), and board event
# lines ({"event":...}) moved to the end of their file in their own order (their thread's timing
# places them among the other lines), the power-on {"event":"usb","connected":true} dropped (it
# may come before the console is up). Every run has argv[0] "tessarin-sim" (the --help usage
# line). The raw and normalised outputs stay in the printed work folder (KEEP=0 removes it).
set -euo pipefail

root=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
cache=${TESSARIN_SIM_CACHE:-/tmp/tessarin-sim-builds}
jobs=${JOBS:-6}

die() { echo "compare-simulators: $*" >&2; exit 2; }

# Prints the path of REV's tessarin-sim, building it first unless the cache has it.
build_rev() {
    local sha dir bin
    sha=$(git -C "$root" rev-parse --verify --quiet "$1^{commit}") || die "$1: not a commit"
    dir=$cache/$sha
    bin=$dir/src/build/sim/Simulator/tessarin-sim
    mkdir -p "$cache"
    (
        flock 9  # another run building the same revision finishes first
        [[ -f $dir/built && -x $bin ]] && exit 0
        rm -rf "$dir" && mkdir -p "$dir/src"
        git -C "$root" archive "$sha" | tar -x -C "$dir/src"
        echo "compare-simulators: building $1 ($sha) in $dir/src" >&2
        if ! (cd "$dir/src" && cmake --preset sim && cmake --build --preset sim -j "$jobs") \
            >"$dir/build.log" 2>&1; then
            tail -n 30 "$dir/build.log" >&2
            die "$1: build failed (log: $dir/build.log)"
        fi
        touch "$dir/built"
    ) 9>"$cache/$sha.lock"
    echo "$bin"
}

if [[ ${1:-} == --build ]]; then
    shift
    for rev in "$@"; do build_rev "$rev"; done
    exit 0
fi

[[ $# -eq 2 ]] || die "usage: $0 OLD_REV NEW_REV  (or --build REV...)"
old_bin=$(build_rev "$1")
new_bin=$(build_rev "$2")
work=$(mktemp -d /tmp/tessarin-compare.XXXXXX)
[[ ${KEEP:-1} == 0 ]] && trap 'rm -rf "$work"' EXIT

# A listening socket on a free loopback port, held while the port-in-use scenario runs.
busy_port_holder() {  # busy_port_holder FILE: writes the port to FILE, holds it until killed
    /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
open(sys.argv[1], "w").write("%d\n" % s.getsockname()[1]); time.sleep(600)' "$1" &
    holder=$!
    wait_for "$1"
}

wait_for() {  # wait_for FILE [TEXT]: up to 20 s for FILE (holding TEXT)
    local i
    for ((i = 0; i < 200; ++i)); do
        if [[ -s $1 ]] && { [[ -z ${2:-} ]] || grep -qF -- "$2" "$1"; }; then return 0; fi
        sleep 0.1
    done
    return 1
}

# run_case NAME MODE ARGS...: runs the simulator in its own folder $d (ARGS may say @D for it).
#   exit   it ends by itself (stdin /dev/null); stdout, stderr and status are kept
#   serve  it runs until its info file is there; the files are copied, then SIGTERM ends it
#   feed   stdin comes from $d/input once the banner is out (stderr in --stdio, else stdout)
run_case() {
    local name=$1 mode=$2 bin=$3
    shift 3
    local d=$run/$name pid status=0 args=() a i
    mkdir -p "$d/run" "$d/home" "$d/state" && chmod 700 "$d/run"
    for a in "$@"; do args+=("${a//@D/$d}"); done
    printf '%s\n' "${args[*]}" >"$d/cmd"
    export XDG_RUNTIME_DIR=$d/run HOME=$d/home XDG_STATE_HOME=$d/state
    case $mode in
    exit)
        (exec -a tessarin-sim "$bin" "${args[@]}") </dev/null >"$d/stdout" 2>"$d/stderr" || status=$?
        ;;
    serve)
        mkfifo "$d/hold"
        exec -a tessarin-sim "$bin" "${args[@]}" <"$d/hold" >"$d/stdout" 2>"$d/stderr" &
        pid=$!
        exec 8>"$d/hold"  # stdin stays open: --stdio ends at its end
        wait_for "$d/info.json" || echo "no info file" >>"$d/problems"
        # The enumeration's board event, so that both runs end after it.
        for ((i = 0; i < 30; ++i)); do
            grep -qs '"event":"usb","connected":true' "$d/stdout" "$d/stderr" && break
            sleep 0.1
        done
        cp "$d/info.json" "$d/info.copy" 2>/dev/null || true
        cp "$d"/run/tessarin/sim-*.json "$d/runtime.copy" 2>/dev/null || true
        ls "$d/run/tessarin" >"$d/runtime.names" 2>&1 || true
        kill -TERM "$pid"
        wait "$pid" || status=$?
        exec 8>&-
        ;;
    feed)
        mkfifo "$d/hold"
        exec -a tessarin-sim "$bin" "${args[@]}" <"$d/hold" >"$d/stdout" 2>"$d/stderr" &
        pid=$!
        exec 8>"$d/hold"
        local out=$d/stdout
        [[ " ${args[*]} " == *" --stdio "* ]] && out=$d/stderr
        wait_for "$out" "EEPROM image:" || echo "no banner" >>"$d/problems"
        cat "$d/input" >&8
        exec 8>&-
        wait "$pid" || status=$?
        ;;
    esac
    echo "$status" >"$d/status"
    echo "${pid:-}" >"$d/pid"
    ls "$d/run/tessarin" >"$d/runtime.left" 2>&1 || true
    if [[ -f $d/eeprom.bin ]]; then md5sum <"$d/eeprom.bin" >"$d/eeprom.md5"; fi
}

# The only differences two runs may show: see the head of this file.
normalise() {
    local d=$1 f=$2 pid ports=() key n
    pid=$(cat "$d/pid")
    local sed_args=(-e "s#$d#<dir>#g" -e 's#/dev/pts/[0-9]\+#<pty>#g'
        -e 's/^ *[0-9]\+\.[0-9]\+ ms ( *[0-9]\+\.[0-9]\+ ms)/<time>/'
        -e 's/0x[0-9a-f]\{9,\}/<address>/g')
    [[ -n $pid ]] && sed_args+=(-e "s/\\b$pid\\b/<pid>/g")
    if [[ -f $d/info.copy ]]; then
        for key in scpi usbip control; do
            n=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2],{}).get("port",""))' \
                "$d/info.copy" "$key")
            [[ -n $n ]] && sed_args+=(-e "s/\\b$n\\b/<$key-port>/g")
        done
    fi
    [[ -f $d/busy-port ]] && sed_args+=(-e "s/\\b$(cat "$d/busy-port")\\b/<busy-port>/g")
    # Board events come from their own thread: their place among the other lines is timing, and
    # the power-on connection's event may come before the console is there to show it.
    sed "${sed_args[@]}" "$f" |
        awk '/^\{"event":"usb","connected":true\}$/ { next }
             /^\{"event":/ { e[n++] = $0; next } { print } END { for (i = 0; i < n; i++) print e[i] }'
}

# Every scenario, run with BIN into $run.
scenarios() {
    local bin=$1 sockets=(--scpi-port 0 --usbip-port 0 --control-port 0)
    local common=(--serial 000001 --eeprom @D/eeprom.bin --trace @D/trace --info-file @D/info.json)
    # The banner and the info files, each way in on and off.
    run_case all-ways serve "$bin" "${sockets[@]}" "${common[@]}"
    run_case no-pty serve "$bin" "${sockets[@]}" "${common[@]}" --no-pty
    run_case no-usbip serve "$bin" "${sockets[@]}" "${common[@]}" --no-usbip
    run_case no-control serve "$bin" "${sockets[@]}" "${common[@]}" --no-control
    run_case no-scpi serve "$bin" "${sockets[@]}" "${common[@]}" --no-scpi
    run_case stdio serve "$bin" --stdio "${common[@]}"
    run_case stdio-scpi serve "$bin" --stdio --scpi-port 0 "${common[@]}"
    run_case pty-link serve "$bin" "${sockets[@]}" "${common[@]}" --pty-link @D/link
    run_case trace-pty serve "$bin" "${sockets[@]}" --serial 000001 --eeprom @D/eeprom.bin \
        --trace pty --info-file @D/info.json
    run_case default-id serve "$bin" --no-scpi --no-usbip --control-port 0 --trace @D/trace \
        --info-file @D/info.json
    run_case uid serve "$bin" --no-pty --no-usbip --no-control --scpi-port 0 \
        --uid 390041,3438510F,20313757 --eeprom @D/eeprom.bin --trace @D/trace --info-file @D/info.json
    run_case allow-remote-loopback serve "$bin" --allow-remote "${sockets[@]}" "${common[@]}"
    # Refusals: one line and an exit status.
    run_case remote-address exit "$bin" --scpi-address 0.0.0.0 --scpi-port 0 "${common[@]}"
    mkdir -p "$run/eeprom-size" && head -c 100 /dev/zero >"$run/eeprom-size/eeprom.bin"
    run_case eeprom-size exit "$bin" --no-scpi --no-usbip --no-control "${common[@]}"
    mkdir -p "$run/trace-directory/trace"
    run_case trace-directory exit "$bin" --no-scpi --no-usbip --no-control "${common[@]}"
    mkdir -p "$run/info-directory/info.json"
    run_case info-directory exit "$bin" --no-scpi --no-usbip --no-control "${common[@]}"
    mkdir -p "$run/port-in-use" && busy_port_holder "$run/port-in-use/busy-port"
    run_case port-in-use exit "$bin" --scpi-port "$(cat "$run/port-in-use/busy-port")" \
        --usbip-port 0 --control-port 0 "${common[@]}"
    kill "$holder" && wait "$holder" 2>/dev/null || true
    run_case bad-serial exit "$bin" --serial 12345 --no-scpi --no-usbip --no-control
    run_case bad-uid exit "$bin" --uid 12,34 --no-scpi --no-usbip --no-control
    run_case bad-hosts exit "$bin" --hosts 3 --no-scpi --no-usbip --no-control
    run_case help exit "$bin" --help
    run_case unknown-option exit "$bin" --frobnicate
    # Sessions: the CDC function over standard I/O in virtual time, and the board console.
    mkdir -p "$run/stdio-session"
    printf '*IDN?\nPORT3 ON\nPORT3?\n*SAV\nSYST:ERR?\nPORT7 ON\nSYST:ERR?\nPORT?\n*RCL\nPORT3?\n*STB?\nHOST?\nSYST:ERR:ALL?\n' \
        >"$run/stdio-session/input"
    run_case stdio-session feed "$bin" --stdio --virtual-time --serial 000002 --eeprom @D/eeprom.bin
    mkdir -p "$run/stdio-session-trace-file"
    cp "$run/stdio-session/input" "$run/stdio-session-trace-file/input"
    run_case stdio-session-trace-file feed "$bin" --stdio --virtual-time --serial 000002 \
        --eeprom @D/eeprom.bin --trace @D/trace
    mkdir -p "$run/console-session"
    # No board changes: their trace lines may or may not come before the quit.
    printf 'help\nhost 9 on\nfrob\nquit\n' >"$run/console-session/input"
    run_case console-session feed "$bin" --no-scpi --no-usbip --no-control --no-pty --virtual-time \
        --serial 000003 --eeprom @D/eeprom.bin --trace @D/trace
}

for side in old new; do
    run=$work/$side
    bin=${side}_bin
    scenarios "${!bin}"
done

# What is compared of each scenario, normalised.
differ=0
for d in "$work"/old/*/; do
    name=$(basename "$d")
    for f in status stdout stderr info.copy runtime.copy runtime.names runtime.left trace eeprom.md5 problems; do
        for side in old new; do
            if [[ -f $work/$side/$name/$f ]]; then
                normalise "$work/$side/$name" "$work/$side/$name/$f" >"$work/$side/$name/$f.norm"
            else
                echo "(no $f)" >"$work/$side/$name/$f.norm"
            fi
        done
        if ! diff -u --label "old/$name/$f" --label "new/$name/$f" \
            "$work/old/$name/$f.norm" "$work/new/$name/$f.norm"; then
            differ=1
        fi
    done
done
count=$(find "$work/old" -mindepth 1 -maxdepth 1 -type d | wc -l)
if [[ $differ == 0 ]]; then
    echo "compare-simulators: $1 and $2 identical over $count scenarios (work folder $work)"
else
    echo "compare-simulators: $1 and $2 differ (work folder $work)"
fi
exit "$differ"
