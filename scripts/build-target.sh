#!/usr/bin/env bash
# Builds the target image (tessarin.elf, .bin, .hex, .map) for the STM32F446 in a build tree of
# its own. Usage: build-target.sh [build-dir] [extra cmake -D options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/target-img}
shift || true
if ! command -v arm-none-eabi-g++ >/dev/null; then
  echo "missing arm-none-eabi-g++: apt-get install gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib libnewlib-arm-none-eabi" >&2
  exit 1
fi
generator=()
[ -f "$out/CMakeCache.txt" ] || { command -v ninja >/dev/null && generator=(-G Ninja); }
cmake -S "$root/target" -B "$out" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-none-eabi.cmake" "$@" >/dev/null
cmake --build "$out" -j"$(nproc)"
