#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Vetrin list updates with two whole lists of 1,000,000 "+" lines each: the update parser alone
# (texts in random order, as the figure; also ascending; against reading the same lines without
# applying them), and Vetrin_Update for both lists from
# the local list service over loopback (against fetching the same answers without parsing), over
# http and over https (the https figure against the http one of the same run).
set -euo pipefail
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$SOURCE_DIR/build-bench}"
bench="$BUILD_DIR/urlsafety/vetrin_update_bench"
[[ -x "$bench" ]] || { echo "$bench is missing: build with -DPELMO_BENCHMARKS=ON" >&2; exit 1; }
out="$BUILD_DIR/bench-vetrin-update"
mkdir -p "$out"

echo "== Vetrin: list updates (two whole lists of 1,000,000 hash texts)"
"$bench" --benchmark_out="$out/results.json" --benchmark_out_format=json | tee "$out/console.txt"

python3 - "$out/results.json" <<'PY'
import json, sys
results = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}

def seconds(name, clock="real_time"):
    b = results[name]
    return b[clock] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[b["time_unit"]]

body_mb = 34.000023  # header, 1,000,000 lines of 34 bytes, the closing empty line
parse = body_mb / seconds("BM_ParseWholeList/repeats:5_median", "cpu_time")
ascending = body_mb / seconds("BM_ParseWholeListAscending/repeats:5_median", "cpu_time")
lines = body_mb / seconds("BM_BaselineReadLinesOnly/repeats:5_median", "cpu_time")
update = seconds("BM_VetrinUpdateBothWholeLists/iterations:1/repeats:5_median")
fetch = seconds("BM_BaselineFetchBothListsRaw/iterations:1/repeats:5_median")
https = seconds("BM_VetrinUpdateBothWholeListsHttps/iterations:1/repeats:5_median")
exchange = seconds("BM_ExchangeBothWholeLists/iterations:1/repeats:5_median")
exchange_https = seconds("BM_ExchangeBothWholeListsHttps/iterations:1/repeats:5_median")
exchange_cpu = seconds("BM_ExchangeBothWholeLists/iterations:1/repeats:5_median", "cpu_time")
exchange_https_cpu = seconds("BM_ExchangeBothWholeListsHttps/iterations:1/repeats:5_median",
                             "cpu_time")
rows = [
    ("parser applies a whole list (CPU time)",
     f"{parse:.0f} MB/s (reading the lines alone: {lines:.0f} MB/s)", ">= 200 MB/s", parse >= 200),
    ("  the same, texts in ascending order", f"{ascending:.0f} MB/s", "(for comparison)", True),
    ("Vetrin_Update, both lists, median (wall)",
     f"{update:.2f} s (fetching both answers alone: {fetch:.2f} s)", "<= 0.4 s", update <= 0.4),
    ("the same over https (TLS), median (wall)",
     f"{https:.2f} s = {https / update:.2f}x the http one", "<= 1.2x", https <= 1.2 * update),
    ("both exchanges alone (no file), http (wall)", f"{exchange:.2f} s", "(baseline)", True),
    ("  the same over https (wall)",
     f"{exchange_https:.2f} s = {exchange_https / exchange:.2f}x the http one", "<= 1.2x",
     exchange_https <= 1.2 * exchange),
    ("  the same, the client's CPU time",
     f"{exchange_https_cpu:.2f} s against {exchange_cpu:.2f} s over http = "
     f"{exchange_https_cpu / exchange_cpu:.2f}x", "(for comparison)", True),
]
print("\nVetrin list update figures against their targets:")
for what, figure, target, ok in rows:
    print(f"  {what:40} {figure:52} target {target:12} {'met' if ok else 'MISSED'}")
PY
