#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on its seed corpus.
# Any finding (crash, sanitizer report, leak, time-out) fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/fuzz}
# Per target; with several targets this keeps the whole run within a few minutes.
seconds=${FUZZ_SECONDS:-40}
command -v clang++ >/dev/null || { echo "missing clang++ (apt-get install clang libclang-rt-14-dev)"; exit 1; }
cd "$root"
cmake --preset fuzz -B "$out" >/dev/null
cmake --build "$out" --target fuzzers -j "$(nproc)"
mapfile -t fuzzers < <(find "$out/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
[ "${#fuzzers[@]}" -gt 0 ] || { echo "no fuzz targets"; exit 1; }
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  corpus="$root/tests/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  echo "== $name for ${seconds}s (seeds: $corpus)"
  "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$out/$name-" "$work" "$corpus" 2>&1 | tail -n 12
  rm -rf "$work"
done
