// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>
#include <cstdlib>

/// Ends the fuzzing run with a crash report when a property of a harness does not hold.
inline void FuzzCheck(bool condition, const char* harness, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s: %s\n", harness, what);
    std::abort();
  }
}
