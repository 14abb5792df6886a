#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installing a signed package (signature check, staging on two threads, syncing and backups
# included) against `unzip -o -q` followed by `sync` of the same archive over the previous
# release, in the same run: 2,000 files and 200 MiB (target: at most 0.8 of it), and 20,000 and
# 70,000 small entries (at most 1.1). For the 2,000 files also against plain `unzip -o -q` and
# the installation without syncing (what syncing costs); a package a tenth the size shows that
# peak memory does not grow with the package.
set -euo pipefail
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$SOURCE_DIR/build-bench}"
DEMO_DIR="$BUILD_DIR/bench-install"
source "$SOURCE_DIR/scripts/lib.sh"
[[ -x "$BUILD_DIR/updater/install_bench" ]] ||
  { echo "$BUILD_DIR/updater/install_bench is missing: build with -DPELMO_BENCHMARKS=ON" >&2; exit 1; }
work="$DEMO_DIR"
tool="$BUILD_DIR/updater/pelmo-package"
rm -rf "$work"
mkdir -p "$work"
say "updater: making the release folders and signed packages"
python3 "$SOURCE_DIR/updater/bench/install_bench_release.py" "$work/large" 2000 $((200 * 1024 * 1024))
python3 "$SOURCE_DIR/updater/bench/install_bench_release.py" "$work/small" 200 $((20 * 1024 * 1024))
# Many small entries (2 KiB each): what each entry costs beyond its data. From 65,535 entries
# on, the package carries a ZIP64 end record.
python3 "$SOURCE_DIR/updater/bench/install_bench_release.py" "$work/entries20k" 20000 $((40 * 1024 * 1024))
python3 "$SOURCE_DIR/updater/bench/install_bench_release.py" "$work/entries70k" 70000 $((140 * 1024 * 1024))
public_key=$("$tool" keygen "$work/maker.key")
for name in large small entries20k entries70k; do
  "$tool" build --key "$work/maker.key" --from "$work/$name" --out "$work/$name.zip" --version 2.0.0.0
  rm -rf "${work:?}/$name"
done
ls -l "$work"/*.zip

say "updater: InstallPackage against unzip -o -q followed by sync, and plain unzip -o -q"
run() {
  local out=$1 rounds=$2
  shift 2
  "$BUILD_DIR/updater/install_bench" --public-key="$public_key" "$@" \
    --benchmark_min_time=0.01 --benchmark_repetitions="$rounds" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json > /dev/null
}
run "$work/results.json" 5 --package="$work/small.zip" --package="$work/large.zip"
# The many-entry packages against their baseline alone: a round of 70,000 entries takes long.
run "$work/results-20k.json" 5 --package="$work/entries20k.zip" \
  --benchmark_filter='^(unzip\+sync|InstallPackage)/'
run "$work/results-70k.json" 3 --package="$work/entries70k.zip" \
  --benchmark_filter='^(unzip\+sync|InstallPackage)/'
python3 - "$work"/results.json "$work"/results-20k.json "$work"/results-70k.json <<'PY'
import json, sys
# Rounds of the ways run in random order, so that a busy moment of the machine does not fall
# on one of them alone; the medians are compared.
runs, rounds = {}, {}
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        name = b["run_name"].split("/real_time")[0]
        if b.get("aggregate_name") == "median":
            runs[name] = b
        elif b.get("run_type") == "iteration":
            rounds[name] = rounds.get(name, 0) + 1
# The small package shows peak memory; it has no target of its own.
targets = {"small.zip": None, "large.zip": 0.8, "entries20k.zip": 1.1, "entries70k.zip": 1.1}
for package, target in targets.items():
    ours, synced = runs[f"InstallPackage/{package}"], runs[f"unzip+sync/{package}"]
    print(f"{package:14} {ours['package_MiB']:7.1f} MiB (median of {rounds[f'InstallPackage/{package}']} rounds)"
          f"  InstallPackage {ours['real_time']:8.1f} ms (peak {ours['peak_rss_MiB']:.1f} MiB)"
          f"   unzip -o -q + sync {synced['real_time']:8.1f} ms"
          f"   ratio {ours['real_time'] / synced['real_time']:.2f}"
          + (f"  (target <= {target:.2f})" if target else ""))
    baseline = runs.get(f"unzip/{package}")
    unsynced = runs.get(f"InstallPackageWithoutSync/{package}")
    if baseline:
        print(f"{'':14} plain unzip -o -q {baseline['real_time']:8.1f} ms"
              f" (peak {baseline['peak_rss_MiB']:.1f} MiB)   ratio {ours['real_time'] / baseline['real_time']:.2f}")
    if baseline and unsynced:
        print(f"{'':14} without syncing {unsynced['real_time']:8.1f} ms"
              f" (ratio {unsynced['real_time'] / baseline['real_time']:.2f}): syncing costs"
              f" {ours['real_time'] - unsynced['real_time']:.1f} ms")
PY
