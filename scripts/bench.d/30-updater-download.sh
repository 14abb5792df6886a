#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# PelmoUpdate downloads: DownloadFile against `curl -o` (the baseline) on the same 256 MiB file
# from the web stand-in over loopback, in alternating rounds of the same run. Also shows that
# the downloader's peak memory does not grow with the file's size (32 MiB against 256 MiB).
set -euo pipefail
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$SOURCE_DIR/build-bench}"
DEMO_DIR="$BUILD_DIR/bench-download"
rm -rf "$DEMO_DIR"
source "$SOURCE_DIR/scripts/lib.sh"
bench="$BUILD_DIR/updater/download_bench"
[[ -x "$bench" ]] || { echo "$bench is missing: build with -DPELMO_BENCHMARKS=ON" >&2; exit 1; }
rounds="${PELMO_BENCH_ROUNDS:-9}"

site="$DEMO_DIR/site" out="$DEMO_DIR/out"
mkdir -p "$site" "$out"
head -c $((256 << 20)) /dev/urandom > "$site/big.bin"
head -c $((32 << 20)) "$site/big.bin" > "$site/small.bin"
start_standin bench-web webserver.py --root "$site"
url="http://127.0.0.1:$STANDIN_PORT"

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Seconds of one `curl -o` download.
run_curl() {
  local start end
  start=$(now)
  curl -sSf -o "$out/curl.bin" "$url/big.bin"
  end=$(now)
  cmp -s "$out/curl.bin" "$site/big.bin" || { echo "curl: wrong content" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }' 
}

say "Download of 256 MiB over loopback, $rounds alternating rounds (median of each side)"
curl_times=() ours_times=() ours_rss_big=""
for round in $(seq "$rounds"); do
  c=$(run_curl)
  # Both sides are timed from outside, process start included.
  start=$(now)
  "$bench" "$url/big.bin" "$out/ours.bin" > "$out/ours.txt"
  end=$(now)
  o=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  read -r _ _ rss < "$out/ours.txt"
  cmp -s "$out/ours.bin" "$site/big.bin" || { echo "DownloadFile: wrong content" >&2; exit 1; }
  rm -f "$out/curl.bin" "$out/ours.bin"
  printf 'round %d: curl -o %.3f s, DownloadFile %.3f s\n' "$round" "$c" "$o"
  curl_times+=("$c")
  ours_times+=("$o")
  ours_rss_big=$rss
done
read -r _ _ ours_rss_small < <("$bench" "$url/small.bin" "$out/small.bin")

awk -v c="$(median "${curl_times[@]}")" -v o="$(median "${ours_times[@]}")" 'BEGIN {
  printf "curl -o (baseline): %8.1f MiB/s\n", 256 / c
  printf "DownloadFile:       %8.1f MiB/s  (%.2f of curl; target at least 0.90)\n", 256 / o, c / o
  print (c / o >= 0.9) ? "throughput: met" : "throughput: NOT met"
}' 
printf 'DownloadFile peak resident memory: %d KiB for 32 MiB, %d KiB for 256 MiB\n' \
  "$ours_rss_small" "$ours_rss_big"
# Memory counts as flat when the larger file costs less than 4 MiB more.
if (( ours_rss_big - ours_rss_small < 4096 )); then echo "memory: flat"; else echo "memory: GROWS"; fi
rm -rf "$site" "$out"
