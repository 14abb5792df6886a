#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# vetrin-lists: publishing a feed of 1,000,000 URLs (against `sort -u` of the same feed), its
# render with 48 versions of history (against a render without history), and nginx serving
# the answers to 200 concurrent `vetrin update` clients (against the same clients served by
# the local list service), every client's data files checked.
set -euo pipefail
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$SOURCE_DIR/build-bench}"
tool="$BUILD_DIR/urlsafety/publish/vetrin-lists"
[[ -x "$tool" ]] || { echo "$tool is missing: build the tree first" >&2; exit 1; }
echo "== vetrin-lists: publish, render and serve"
python3 "$SOURCE_DIR/scripts/bench.d/vetrin_lists_bench.py" \
  --tool "$tool" --vetrin "$BUILD_DIR/urlsafety/vetrin" \
  --library "$BUILD_DIR/urlsafety/libvetrin.so" \
  --list-service "$SOURCE_DIR/standins/list_service.py" \
  --work "$BUILD_DIR/bench-vetrin-lists" "$@"
