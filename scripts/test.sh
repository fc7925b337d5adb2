#!/usr/bin/env bash
# Builds everything and runs every test (CMake preset "test"): the unit and system tiers (plain
# and with ASan/UBSan), the client, kernel and target tiers, the cross-compile check and the
# fuzzers. Extra arguments go to ctest (e.g. -L unit, -LE kernel). Ends with CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test
cd "$root"
cmake --preset test >/dev/null
cmake --build --preset test -j "$(nproc)"
ctest --preset test -j "$(nproc)" --timeout 1500 "$@"
