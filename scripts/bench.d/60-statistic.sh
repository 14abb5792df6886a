#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# PelmoStatistic: time from start to the counting page's request at the web stand-in, and the
# peak memory of the whole process tree (WebKit's web and network processes included), against
# curl fetching the same page as the baseline, in alternating rounds of the same run.
set -euo pipefail
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$SOURCE_DIR/build-bench}"
program="$BUILD_DIR/statistic/PelmoStatistic"
[[ -x "$program" ]] || { echo "$program is missing: build the statistic component" >&2; exit 1; }
printf '\n\033[1m== %s\033[0m\n' "PelmoStatistic: start to page request and peak memory of the process tree"
python3 "$SOURCE_DIR/statistic/bench/visit_bench.py" "$program" \
  "$SOURCE_DIR/statistic/testdata/site" "${PELMO_BENCH_ROUNDS:-5}"
