#!/usr/bin/env bash
# Cross-compiled size (text + data) of the command engine's firmware objects and of all
# firmware objects, from the objects scripts/cross-compile-check.sh leaves in <out dir>.
#   bench/firmware-size.sh [out dir]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/engine/cross}
"$root/scripts/cross-compile-check.sh" "$out" >/dev/null || echo "(some sources failed to compile)"
sum() { arm-none-eabi-size "$@" 2>/dev/null | awk 'NR > 1 { t += $1 + $2 } END { print t }'; }
engine=$(ls "$out"/Core_Src_ScpiParser_*.o "$out"/Core_Src_AppDatabase.cpp.o \
    "$out"/Core_Src_ParameterObserver.cpp.o "$out"/Core_Src_UpdateFunctions.cpp.o \
    "$out"/Core_Src_CommandHandler.cpp.o "$out"/Core_Src_ParseTable.cpp.o \
    "$out"/Core_Src_STMTrace.cpp.o "$out"/Core_Src_ScpiError.cpp.o "$out"/Core_Src_ScpiStatus.cpp.o \
    "$out"/Core_Src_ExternalInput.cpp.o "$out"/Core_Src_FlashF446.cpp.o 2>/dev/null)
echo "engine objects (text+data): $(sum $engine) bytes in $(echo "$engine" | wc -l) objects"
echo "all firmware objects (text+data): $(sum "$out"/*.o) bytes in $(ls "$out"/*.o | wc -l) objects"
