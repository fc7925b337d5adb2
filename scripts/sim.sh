#!/usr/bin/env bash
# Builds and runs the simulator; arguments go to tessarin-sim (try --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" sim
build=${BUILD_DIR:-$root/build/sim}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_TESTS=OFF \
      -DTESSARIN_BENCH=OFF >/dev/null
cmake --build "$build" --target tessarin-sim -j "$(nproc)" >&2
exec "$build/Simulator/tessarin-sim" "$@"
