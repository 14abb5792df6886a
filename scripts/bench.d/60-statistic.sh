#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# PelmoStatistic: time from start to the counting page's request at the web stand-in, and the
# peak memory of the whole process tree (WebKit's web and network processes included), against
# curl fetching the same page as the baseline and against the previous build of the program
# (the one before the visit left GL out of the program), in alternating rounds of the same run.
set -euo pipefail
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$SOURCE_DIR/build-bench}"
program="$BUILD_DIR/statistic/PelmoStatistic"
[[ -x "$program" ]] || { echo "$program is missing: build the statistic component" >&2; exit 1; }
printf '\n\033[1m== %s\033[0m\n' "PelmoStatistic: start to page request and peak memory of the process tree"

# The previous build: that revision's statistic component alone, Release, built in this run.
previous_revision="${PELMO_STATISTIC_PREVIOUS:-7d0b72c}"
source "$SOURCE_DIR/scripts/lib.sh"
previous=""
if build="$(previous_build "$previous_revision" PelmoStatistic)"; then
  previous="$build/statistic/PelmoStatistic"
else
  echo "revision $previous_revision could not be built here: no previous build to compare with"
fi
python3 "$SOURCE_DIR/statistic/bench/visit_bench.py" "$program" \
  "$SOURCE_DIR/statistic/testdata/site" "${PELMO_BENCH_ROUNDS:-5}" "$previous"
