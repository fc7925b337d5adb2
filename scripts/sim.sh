#!/usr/bin/env bash
# Builds and runs the simulator (CMake preset "sim"); arguments go to tessarin-sim (try --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" sim
cd "$root"
cmake --preset sim >/dev/null
cmake --build --preset sim -j "$(nproc)" >&2
exec "$root/build/sim/Simulator/tessarin-sim" "$@"
