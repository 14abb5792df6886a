#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installing a signed package of 2,000 files and 200 MiB (signature check, staging on two
# threads, syncing and backups included) against `unzip -o -q` followed by `sync` of the same
# archive over the previous release (the target: no slower), and against plain `unzip -o -q`,
# in the same run; the installation without syncing shows what syncing costs, and a package a
# tenth the size shows that peak memory does not grow with the package.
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
public_key=$("$tool" keygen "$work/maker.key")
"$tool" build --key "$work/maker.key" --from "$work/large" --out "$work/large.zip" --version 2.0.0.0
"$tool" build --key "$work/maker.key" --from "$work/small" --out "$work/small.zip" --version 2.0.0.0
ls -l "$work/large.zip" "$work/small.zip"

say "updater: InstallPackage against unzip -o -q followed by sync, and plain unzip -o -q"
"$BUILD_DIR/updater/install_bench" --public-key="$public_key" \
  --package="$work/small.zip" --package="$work/large.zip" \
  --benchmark_min_time=0.01 --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$work/results.json" --benchmark_out_format=json \
  > /dev/null
python3 - "$work/results.json" <<'PY'
import json, sys
# Rounds of the three ways run in random order, so that a busy moment of the machine does not
# fall on one of them alone; the medians are compared.
runs = {b["run_name"].split("/real_time")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for package in ("small.zip", "large.zip"):
    ours, baseline = runs[f"InstallPackage/{package}"], runs[f"unzip/{package}"]
    synced = runs[f"unzip+sync/{package}"]
    unsynced = runs[f"InstallPackageWithoutSync/{package}"]
    print(f"{package:10} {ours['package_MiB']:7.1f} MiB (median of 5 rounds)  InstallPackage {ours['real_time']:8.1f} ms"
          f" (peak {ours['peak_rss_MiB']:.1f} MiB)   unzip -o -q + sync {synced['real_time']:8.1f} ms"
          f"   ratio {ours['real_time'] / synced['real_time']:.2f}  (target <= 1.00)")
    print(f"{'':10} plain unzip -o -q {baseline['real_time']:8.1f} ms"
          f" (peak {baseline['peak_rss_MiB']:.1f} MiB)   ratio {ours['real_time'] / baseline['real_time']:.2f}")
    print(f"{'':10} without syncing {unsynced['real_time']:8.1f} ms"
          f" (ratio {unsynced['real_time'] / baseline['real_time']:.2f}): syncing costs"
          f" {ours['real_time'] - unsynced['real_time']:.1f} ms")
PY
rm -rf "$work/large" "$work/small"
