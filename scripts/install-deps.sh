#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# Usage: install-deps.sh [sim|test]   (test adds the test, fuzz, benchmark and cross toolchains)
set -euo pipefail
want=${1:-test}
pkgs=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev)
if [ "$want" = test ]; then
  pkgs+=(googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
         gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib libnewlib-arm-none-eabi
         python3 python3-pytest python3-pyvisa python3-pyvisa-py python3-serial lxi-tools usbip
         python3-venv python3-setuptools python3-wheel pdudaemon labgrid
         python3-aiohttp python3-prometheus-client prometheus mypy chromium chromium-driver python3-selenium zsh fish
         qemu-system-x86 busybox-static cpio libc6-dev iproute2 debootstrap e2fsprogs
         qemu-system-arm gdb-multiarch)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >&2
apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
