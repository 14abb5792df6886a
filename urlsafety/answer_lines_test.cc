// SPDX-License-Identifier: Apache-2.0
#include "answer_lines.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(ParseInt32Test, AcceptsOnlySignedDecimalsInRange) {
  struct {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"--1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t value = 123;
    EXPECT_EQ(ParseInt32(c.text, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 123);
  }
}

}  // namespace
