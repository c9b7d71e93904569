#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the sanitizers in $1 (default build-fuzz) and
# runs each for $2 seconds (default 60) from the seed inputs. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPARE_FUZZ=ON -DPARE_SANITIZE=ON \
  -DPARE_TESTS=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_plist_xml fuzz_plist_binary fuzz_fat
for pair in fuzz_plist_xml:xml fuzz_plist_binary:binary fuzz_fat:fat; do
  target=${pair%%:*}
  corpus="$build/corpus/${pair##*:}"
  mkdir -p "$corpus"
  cp -n fuzz/seeds/"${pair##*:}"/* "$corpus"/ 2>/dev/null || true
  echo "-- $target for ${seconds}s"
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$build/" "$corpus" 2>&1 | tail -n 12
done
