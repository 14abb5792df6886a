#!/usr/bin/env bash
# Vetrin with two lists of 1,000,000 random 32-hex hash texts: a 35-expression check that hits
# nothing, resident memory per stored text, loading a data file against Boost text_iarchive into
# std::set<std::string> (the baseline, same file, same run), and MD5 of a 55-byte message.
set -euo pipefail
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$SOURCE_DIR/build-bench}"
bench="$BUILD_DIR/urlsafety/vetrin_bench"
[[ -x "$bench" ]] || { echo "$bench is missing: build with -DPELMO_BENCHMARKS=ON" >&2; exit 1; }
out="$BUILD_DIR/bench-vetrin"
mkdir -p "$out"

echo "== Vetrin: URL check, memory and list loading (two lists of 1,000,000 hash texts)"
"$bench" --benchmark_out="$out/results.json" --benchmark_out_format=json | tee "$out/console.txt"

python3 - "$out/results.json" "$out/console.txt" <<'PY'
import json, re, sys
results = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
memory = re.search(r"([0-9.]+) bytes per text", open(sys.argv[2]).read())

def ns(name):
    b = results[name]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale

check = ns("BM_CheckUrlMiss35/repeats:9_median")
md5 = ns("BM_Md5_55Bytes")
ours = ns("BM_LoadListFile/repeats:3_median")
boost = ns("BM_BaselineBoostTextIarchive/repeats:3_median")
per_text = float(memory.group(1)) if memory else float("nan")
rows = [
    ("35-expression miss check, median", f"{check / 1e3:.2f} us", "<= 10 us", check <= 10e3),
    ("resident memory per stored text", f"{per_text:.2f} bytes", "<= 20 bytes", per_text <= 20),
    ("load 1,000,000-entry file", f"{ours / 1e6:.1f} ms vs Boost {boost / 1e6:.1f} ms = "
     f"{boost / ours:.1f}x faster", ">= 5x", boost / ours >= 5),
    ("md5::compute of 55 bytes", f"{md5:.0f} ns", "<= 150 ns", md5 <= 150),
]
print("\nVetrin figures against their targets:")
for what, figure, target, ok in rows:
    print(f"  {what:36} {figure:44} target {target:12} {'met' if ok else 'MISSED'}")
PY
