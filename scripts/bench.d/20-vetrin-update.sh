#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Vetrin list updates with two whole lists of 1,000,000 "+" lines each: the update parser alone
# (texts in random order, as the figure; also ascending; against reading the same lines without
# applying them), and Vetrin_Update for both lists from the local list service over loopback
# (against fetching the same answers without parsing, and against the previous build's
# libvetrin.so), over http and over https (the https figure against the http one of the same
# run). The previous build (BASELINE_COMMIT, default 7d0b72c) is built once (previous_build in
# scripts/lib.sh, shared by the benchmarks); the repetitions of all figures are interleaved in
# random order, so that each figure and its baseline meet the same load on a shared machine.
set -euo pipefail
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$SOURCE_DIR/build-bench}"
BASELINE_COMMIT="${BASELINE_COMMIT:-7d0b72c}"
bench="$BUILD_DIR/urlsafety/vetrin_update_bench"
[[ -x "$bench" ]] || { echo "$bench is missing: build with -DPELMO_BENCHMARKS=ON" >&2; exit 1; }
out="$BUILD_DIR/bench-vetrin-update"
mkdir -p "$out"

source "$SOURCE_DIR/scripts/lib.sh"
if baseline="$(previous_build "$BASELINE_COMMIT" vetrin_shared)"; then
  baseline_library="$baseline/urlsafety/libvetrin.so"
else
  echo "the previous build could not be made: its figures are left out" >&2
  baseline_library=""
fi

echo "== Vetrin: list updates (two whole lists of 1,000,000 hash texts)"
VETRIN_BASELINE_LIBRARY="$baseline_library" "$bench" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out/results.json" --benchmark_out_format=json | tee "$out/console.txt"

python3 - "$out/results.json" "$BASELINE_COMMIT" <<'PY'
import json, sys
results = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
baseline_commit = sys.argv[2]

def median(name):
    return results.get(f"{name}/repeats:5_median") or results.get(
        f"{name}/iterations:1/repeats:5_median")

def seconds(name, clock="real_time"):
    b = median(name)
    if b is None or b.get("error_occurred"):
        return None
    return b[clock] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[b["time_unit"]]

body_mb = 34.000023  # header, 1,000,000 lines of 34 bytes, the closing empty line
parse = body_mb / seconds("BM_ParseWholeList", "cpu_time")
ascending = body_mb / seconds("BM_ParseWholeListAscending", "cpu_time")
lines = body_mb / seconds("BM_BaselineReadLinesOnly", "cpu_time")
update = seconds("BM_VetrinUpdateBothWholeLists")
previous = seconds("BM_VetrinUpdateBothWholeListsBaseline")
fetch = seconds("BM_BaselineFetchBothListsRaw")
https = seconds("BM_VetrinUpdateBothWholeListsHttps")
exchange = seconds("BM_ExchangeBothWholeLists")
exchange_https = seconds("BM_ExchangeBothWholeListsHttps")
exchange_cpu = seconds("BM_ExchangeBothWholeLists", "cpu_time")
exchange_https_cpu = seconds("BM_ExchangeBothWholeListsHttps", "cpu_time")
stand_in = median("BM_ExchangeBothWholeLists")["stand_in_cpu_s"]
stand_in_https = median("BM_ExchangeBothWholeListsHttps")["stand_in_cpu_s"]
rows = [
    ("parser applies a whole list (CPU time)",
     f"{parse:.0f} MB/s (reading the lines alone: {lines:.0f} MB/s)", ">= 200 MB/s", parse >= 200),
    ("  the same, texts in ascending order", f"{ascending:.0f} MB/s", "(for comparison)", True),
    ("Vetrin_Update, both lists, median (wall)",
     f"{update:.2f} s (fetching both answers alone: {fetch:.2f} s)", "<= 0.4 s", update <= 0.4),
    (f"  the previous build ({baseline_commit}), same run",
     "not built" if previous is None else f"{previous:.2f} s = {update / previous:.2f}x of it",
     "(baseline)", True),
    ("the same over https (TLS), median (wall)",
     f"{https:.2f} s = {https / update:.2f}x the http one", "<= 1.2x", https <= 1.2 * update),
    ("both exchanges alone (no file), http (wall)", f"{exchange:.2f} s", "(baseline)", True),
    ("  the same over https (wall)",
     f"{exchange_https:.2f} s = {exchange_https / exchange:.2f}x the http one", "<= 1.2x",
     exchange_https <= 1.2 * exchange),
    ("  the same, the client's CPU time",
     f"{exchange_https_cpu:.2f} s against {exchange_cpu:.2f} s over http = "
     f"{exchange_https_cpu / exchange_cpu:.2f}x", "(for comparison)", True),
    ("  the stand-in's CPU time meanwhile",
     f"{stand_in_https:.2f} s over https, {stand_in:.2f} s over http", "(for comparison)", True),
]
print("\nVetrin list update figures against their targets:")
for what, figure, target, ok in rows:
    print(f"  {what:44} {figure:52} target {target:16} {'met' if ok else 'MISSED'}")
PY
