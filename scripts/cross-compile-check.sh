#!/usr/bin/env bash
# Compiles every firmware source for the STM32F446 (Cortex-M4F) with the target's flags.
# The tests and the simulated chip are not firmware and are not compiled here.
# Usage: cross-compile-check.sh [out-dir] [-DNAME=VALUE ...]: the build settings as the build
# defines them (the test does so); without them, the defaults of cmake/Settings.cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/cross-check}
shift || true
cxx=${ARM_CXX:-arm-none-eabi-g++}
if ! command -v "$cxx" >/dev/null; then
  echo "missing $cxx: apt-get install gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib libnewlib-arm-none-eabi"
  exit 1
fi
mkdir -p "$out"
if [ $# -gt 0 ]; then
  definitions="$*"
else
  cmake -DOUT="$out/definitions" -P "$root/cmake/Settings.cmake"
  definitions=$(cat "$out/definitions")
fi
FLAGS="-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -Os -std=c++20 -fno-exceptions -fno-rtti \
-Wall -Wextra -Wno-unused-parameter -Werror=return-type $definitions \
-I$root/Core/Src -I$root/Platform/Hal/include -I$root/Platform/Board -I$root/Platform/UsbDevice \
-I$root/USB_DEVICE"
compile_one() {
  local src=$1 obj
  obj="$out/$(printf '%s' "$src" | tr '/' '_').o"
  read -r -a flags <<<"$FLAGS"
  "$cxx" "${flags[@]}" -c "$root/$src" -o "$obj" || { echo "FAILED: $src"; return 255; }
}
export -f compile_one
export cxx out root FLAGS
mapfile -t sources < <(cd "$root" && find Core USB_DEVICE Platform/Hal Platform/UsbDevice Platform/Stm32f446 \
                         -name '*.cpp' 2>/dev/null | sort)
[ "${#sources[@]}" -gt 0 ] || { echo "no firmware sources"; exit 1; }
status=0
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c 'compile_one "$@"' _ {} || status=1
echo "cross-compiled ${#sources[@]} firmware sources for cortex-m4: $([ $status = 0 ] && echo ok || echo FAILED)"
exit $status
