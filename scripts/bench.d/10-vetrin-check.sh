#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Vetrin with two lists of 1,000,000 random 32-hex hash texts: a 35-expression check that hits
# nothing (digests side by side, both lists in one pass, against the scalar MD5, the lists
# looked up one after the other and the check through hash texts, same run), resident memory
# per stored text, loading a data file against Boost text_iarchive into std::set<std::string> (the baseline, same file, same run), MD5 of 35 expressions in each
# form the CPU runs against the scalar one; then the vetrin tool's whole-process CPU time
# (vetrin_cli.py) against starting the tool alone and against the previous build's tool
# (VETRIN_BASELINE_REF, built once by previous_build in scripts/lib.sh, Release, Vetrin
# only, and reused), with and without the lists' indexes, and the memory of two loaded processes.
# Times are CPU times: the machine is shared.
set -euo pipefail
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$SOURCE_DIR/build-bench}"
bench="$BUILD_DIR/urlsafety/vetrin_bench"
[[ -x "$bench" ]] || { echo "$bench is missing: build with -DPELMO_BENCHMARKS=ON" >&2; exit 1; }
out="$BUILD_DIR/bench-vetrin"
mkdir -p "$out"

# The previous build, the baseline of the tool's figures: the commit before the list index.
source "$SOURCE_DIR/scripts/lib.sh"
baseline="$(previous_build "${VETRIN_BASELINE_REF:-7d0b72c}" vetrin_tool vetrin_shared)"

echo "== Vetrin: URL check, memory and list loading (two lists of 1,000,000 hash texts)"
"$bench" --benchmark_out="$out/results.json" --benchmark_out_format=json | tee "$out/console.txt"

echo
echo "== vetrin tool, whole process"
python3 "$(dirname "${BASH_SOURCE[0]}")/vetrin_cli.py" "$BUILD_DIR/urlsafety" "$out/cli" 5 \
  "$baseline/urlsafety" | tee "$out/cli.txt"

python3 - "$out/results.json" "$out/console.txt" "$out/cli.txt" <<'PY'
import json, re, sys
results = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if "error_occurred" not in b}
memory = re.search(r"([0-9.]+) bytes per text \(set's own count: ([0-9.]+)\)", open(sys.argv[2]).read())
cli = json.loads(open(sys.argv[3]).read().strip().splitlines()[-1])

def ns(name, clock="cpu_time"):
    b = results[name]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b[clock] * scale

check = ns("BM_CheckUrlMiss35/0/repeats:9_median")
parsed_check = ns("BM_CheckUrlMiss35/3/repeats:9_median")
mapping = ns("BM_MapListIndex/repeats:3_median")
scalar_check = ns("BM_CheckUrlMiss35/1/repeats:9_median")
apart_check = ns("BM_CheckUrlMiss35/2/repeats:9_median")
text_check = ns("BM_CheckUrlMiss35Texts/repeats:9_median")
forms = {1: "scalar", 2: "SSE2", 3: "AVX2", 4: "AVX-512VL"}
md5 = {f: ns(f"BM_Md5Batch35/{f}") for f in forms if f"BM_Md5Batch35/{f}" in results}
widest = max(md5)
ours = ns("BM_LoadListFile/repeats:3_median")
boost = ns("BM_BaselineBoostTextIarchive/repeats:3_median")
per_text = float(memory.group(1)) if memory else float("nan")
own = float(memory.group(2)) if memory else float("nan")
base = cli["baseline"]
procs, base_procs = cli["two_processes"], base["two_processes"]
dirty = max(p["private_dirty_kb"] for p in procs) / 1024
base_dirty = max(p["private_dirty_kb"] for p in base_procs) / 1024
shares = [p["lists_pss_kb"] / p["lists_rss_kb"] for p in procs if p["lists_rss_kb"]]
rows = [
    ("35-expression miss check, mapped lists", f"{check / 1e3:.2f} us (lists in memory as before "
     f"{parsed_check / 1e3:.2f}, scalar MD5 {scalar_check / 1e3:.2f}, lists one after the other "
     f"{apart_check / 1e3:.2f}, through texts {text_check / 1e3:.2f})", "<= 1.2 us", check <= 1.2e3),
    ("map one list's index (open, map, checksums)", f"{mapping / 1e3:.0f} us", "", True),
    ("MD5 of 35 expressions", f"{md5[widest]:.0f} ns {forms[widest]} vs {md5[1]:.0f} ns scalar = "
     f"{md5[1] / md5[widest]:.1f}x", "", True),
    ("md5::compute of 55 bytes", f"{ns('BM_Md5_55Bytes'):.0f} ns", "<= 150 ns",
     ns("BM_Md5_55Bytes") <= 150),
    ("resident memory per stored text", f"{per_text:.2f} bytes (set's own count {own:.2f})",
     "<= 17 bytes", per_text <= 17 and own <= 17),
    ("load 1,000,000-entry file", f"{ours / 1e6:.1f} ms vs Boost {boost / 1e6:.1f} ms = "
     f"{boost / ours:.1f}x faster", ">= 5x", boost / ours >= 5),
    ("tool: load both lists, check one URL", f"{cli['load_check_cpu_ms']:.1f} ms with indexes "
     f"(baseline {base['load_check_cpu_ms']:.1f} ms; start alone {cli['start_cpu_ms']:.1f} ms)",
     "<= 10 ms", cli["load_check_cpu_ms"] <= 10),
    ("tool: the same without indexes", f"{cli['load_check_no_index_cpu_ms']:.1f} ms (baseline "
     f"{base['load_check_no_index_cpu_ms']:.1f} ms); making them {cli['load_check_making_index_cpu_ms']:.1f} ms",
     "<= baseline", cli["load_check_no_index_cpu_ms"] <= base["load_check_no_index_cpu_ms"]),
    ("tool: private dirty memory, two loaded", f"{dirty:.1f} MB per process (baseline {base_dirty:.1f} MB)",
     "<= 4 MB", dirty <= 4),
    ("tool: lists' Pss / Rss, two loaded", " ".join(f"{s:.2f}" for s in shares) +
     f" (lists' Rss {procs[0]['lists_rss_kb'] / 1024:.1f} MB each)", "about 0.5",
     bool(shares) and all(0.4 <= s <= 0.6 for s in shares)),
    ("tool: 200,000 URLs from a pipe", f"{cli['pipe_us_per_url']:.2f} us per URL (baseline "
     f"{base['pipe_us_per_url']:.2f} us)", "<= 2 us", cli["pipe_us_per_url"] <= 2),
    ("tool: answers seen line by line", "yes" if cli["line_by_line_answers"] else "no", "",
     cli["line_by_line_answers"]),
]
print("\nVetrin figures against their targets (CPU time, medians):")
for what, figure, target, ok in rows:
    print(f"  {what:42} {figure:90} target {target:12} {'met' if ok else 'MISSED'}")
PY
