#!/usr/bin/env bash
# Builds everything and runs every test (CMake preset "test"): the unit and system tiers (plain
# and with ASan/UBSan), the client, kernel and target tiers, the cross-compile check and the
# fuzzers. Extra arguments go to ctest (e.g. -L unit, -LE kernel). Ends with CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test
cd "$root"

# The build settings once with values other than the defaults (README "Build settings"): the
# tests that expect them, in a tree of their own without sanitizer twins (preset "settings").
cmake --preset settings >/dev/null
cmake --build --preset settings -j "$(nproc)"
settings_status=0
ctest --preset settings -j "$(nproc)" ||
  { settings_status=$?; echo "tests with other build settings FAILED (tree build/test-other-settings)"; }

cmake --preset test >/dev/null
cmake --build --preset test -j "$(nproc)"
ctest --preset test -j "$(nproc)" --timeout 1500 "$@"
exit $settings_status
