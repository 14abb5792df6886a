// SPDX-License-Identifier: Apache-2.0
// Version texts: any text parses, its four numbers format and parse back to themselves, and
// "newer" orders versions strictly (never both ways, exactly one way between different ones).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const Version a = ParseVersionText(input.ConsumeRandomLengthString(200));
  const Version b = ParseVersionText(input.ConsumeRemainingBytesAsString());
  for (const Version& version : {a, b}) {
    const std::string text = FormatVersionText(version);
    FuzzCheck(ParseVersionText(text) == version, "version_fuzzer",
              "a formatted version does not parse back");
    FuzzCheck(!IsNewerVersion(version, version), "version_fuzzer",
              "a version is newer than itself");
  }
  const bool a_newer = IsNewerVersion(b, a), b_newer = IsNewerVersion(a, b);
  FuzzCheck(!(a_newer && b_newer), "version_fuzzer", "two versions are each newer than the other");
  FuzzCheck(a == b || a_newer || b_newer, "version_fuzzer",
            "two different versions are not ordered");
  return 0;
}
