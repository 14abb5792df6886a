#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Vetrin_CheckUrl through libvetrin.so with two lists of 1,000,000 hash texts, in three states in
# one run: both lists full (the baseline), the malware list empty (a version, no texts), and the
# malware file damaged (cut short by 10 bytes). A check with one list empty or damaged looks at
# that list's file again; target: at most twice the baseline. The baseline's check followed by
# one stat of the file, also measured, is the least such a check can cost; followed by an
# fstatat in the folder held open, or by getppid, what a cheaper query or any system call costs.
set -euo pipefail
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$SOURCE_DIR/build-bench}"
bench="$BUILD_DIR/urlsafety/vetrin_check_states_bench"
[[ -x "$bench" ]] || { echo "$bench is missing: build with -DPELMO_BENCHMARKS=ON" >&2; exit 1; }
out="$BUILD_DIR/bench-vetrin-check-states"
mkdir -p "$out"

echo "== Vetrin: checks with both lists full, one list empty, one file damaged (same run)"
"$bench" --benchmark_out="$out/results.json" --benchmark_out_format=json | tee "$out/console.txt"

python3 - "$out/results.json" <<'PY'
import json, sys
results = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}

def us(name):
    b = results[f"BM_CheckUrl_{name}/repeats:9_median"]
    return b["cpu_time"] * {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}[b["time_unit"]]

full = us("BothListsFull")
floor = us("BothListsFullThenCall/0")
print("\nVetrin_CheckUrl, 35 lookup expressions, CPU medians of 9 (the machine is shared):")
print(f"  both lists full (baseline)   {full:8.2f} us")
for label, name in (("the same, then one stat", "0"),
                    ("the same, then one fstatat", "1"),
                    ("the same, then one getppid", "2")):
    figure = us(f"BothListsFullThenCall/{name}")
    print(f"  {label:28} {figure:8.2f} us = baseline + {figure - full:.2f} us")
for label, name in (("malware list empty", "MalwareListEmpty"),
                    ("malware file damaged", "MalwareFileDamaged")):
    figure = us(name)
    ok = figure <= 2 * full
    print(f"  {label:28} {figure:8.2f} us = {figure / full:.2f}x baseline, "
          f"{figure / floor:.2f}x the check and one stat, target <= 2x baseline {'met' if ok else 'MISSED'}")
PY
