#!/usr/bin/env bash
# run-sim-check.sh: the Linux kernel's own USB drivers against tessarin-sim's USB/IP export, in a
# VM booted by run-vm-check.sh beside this script.
#
# usage: run-sim-check.sh busybox|debian SIM_EXE [UNLOCK_CODE [VERSION]]
#                                                   the device's checks (busybox sh or Python)
#        run-sim-check.sh update SIM_EXE UNLOCK_CODE VERSION IMAGE
#                                                   a firmware update with dfu-util (Debian)
#        run-sim-check.sh harness                   the harness alone, with its fake device
#
# The simulator exports on a free loopback port with every other way in turned off. Exit status:
# 0 passed, 1 a check failed, 2 the harness failed (no qemu, no kernel, no result). The only
# skip (status 77) is asked for: TESSARIN_SKIP_KERNEL_TESTS=1 on a machine that cannot boot a VM.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Debian's tools (ss, mke2fs and debootstrap live in sbin) and Debian's python3 first.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
# The VM cache under the user's cache folder, also where HOME is not set.
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
export HARNESS_CACHE=${HARNESS_CACHE:-${XDG_CACHE_HOME:-$home/.cache}/tessarin-vm}
mode=${1:?usage: run-sim-check.sh busybox|debian|harness [SIM_EXE]}
sim=${2:-}
unlock=${3:-7085}
# The firmware version the simulator was built with (default: the version file).
version=${4:-$(head -n 1 "$here/../../host/tessarin/VERSION")}
image=${5:-}

if [ "${TESSARIN_SKIP_KERNEL_TESTS:-0}" = 1 ]; then
	echo "SKIP: kernel-driver tests turned off by TESSARIN_SKIP_KERNEL_TESTS=1"
	exit 77
fi

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
serial=314159
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The console reads a pipe that stays open and silent, so the program runs until it is stopped.
device_cmd() {
	printf 'exec %q --usbip-port %d --no-scpi --no-control --no-pty --serial %s --eeprom %q 0< <(exec sleep 2147483647)' \
		"$sim" "$port" "$serial" "$work/eeprom.bin"
}

status=0
case "$mode" in
harness)
	"$here/run-vm-check.sh" --port "$port" --timeout 300 --env SELFTEST_TIMEOUT_CHECK=0 \
		--env REQUIRE_ACM=1 \
		--device-cmd "exec python3 -u $(printf %q "$here/fake_usbtmc_device.py") --acm --host 127.0.0.1 --port $port" ||
		status=$?
	;;
busybox)
	[ -x "$sim" ] || { echo "run-sim-check: no simulator at '$sim'"; exit 2; }
	"$here/run-vm-check.sh" --port "$port" --timeout 300 --device-cmd "$(device_cmd)" \
		--checks "$here/checks/tessarin.sh" --env EXPECT_SERIAL="$serial" --env UNLOCK_CODE="$unlock" \
		--env EXPECT_VERSION="$version" || status=$?
	;;
debian)
	[ -x "$sim" ] || { echo "run-sim-check: no simulator at '$sim'"; exit 2; }
	"$here/run-vm-check.sh" --rootfs debian --port "$port" --timeout 300 \
		--device-cmd "$(device_cmd)" --checks "$here/checks/tessarin_pyvisa.py" \
		--env EXPECT_SERIAL="$serial" --env UNLOCK_CODE="$unlock" \
		--env EXPECT_VERSION="$version" || status=$?
	;;
update)
	[ -x "$sim" ] || { echo "run-sim-check: no simulator at '$sim'"; exit 2; }
	[ -f "$image" ] || { echo "run-sim-check: no target image at '$image' (scripts/build-target.sh makes it)"; exit 2; }
	"$here/run-vm-check.sh" --rootfs debian --port "$port" --timeout 300 \
		--device-cmd "$(device_cmd)" --checks "$here/checks/tessarin_update.py" \
		--file "$image" --env IMAGE="$(basename "$image")" \
		--env EXPECT_SERIAL="$serial" --env UNLOCK_CODE="$unlock" \
		--env EXPECT_VERSION="$version" || status=$?
	;;
*)
	echo "run-sim-check: unknown mode '$mode'"
	exit 2
	;;
esac
exit "$status"
