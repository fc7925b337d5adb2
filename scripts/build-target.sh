#!/usr/bin/env bash
# Builds the target image (tessarin.elf, .bin, .hex, .map) for the STM32F446 in a build tree of
# its own (CMake preset "target"). Usage: build-target.sh [build-dir] [extra cmake -D options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/target-img}
shift || true
if ! command -v arm-none-eabi-g++ >/dev/null; then
  echo "missing arm-none-eabi-g++: apt-get install gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib libnewlib-arm-none-eabi" >&2
  exit 1
fi
# A tree configured from another source folder (the image once had a project of its own) cannot
# be reconfigured from this one: start it afresh.
if [ -f "$out/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$out/CMakeCache.txt"; then
  rm -rf "$out"
fi
cd "$root"
cmake --preset target -B "$out" "$@" >/dev/null
cmake --build "$out" -j"$(nproc)"
vid=$(sed -n 's/^TESSARIN_USB_VID:STRING=//p' "$out/CMakeCache.txt")
pid=$(sed -n 's/^TESSARIN_USB_PID:STRING=//p' "$out/CMakeCache.txt")
/usr/bin/python3 "$root/scripts/image-record.py" show "$out/tessarin.bin" "$vid" "$pid"
