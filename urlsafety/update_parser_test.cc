// SPDX-License-Identifier: Apache-2.0
#include "update_parser.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> Texts(const HashSet& set) {
  std::vector<std::string> texts;
  set.ForEach([&](std::string_view text) { texts.emplace_back(text); });
  return texts;
}

HashData2 Record(const std::string& name, int32_t minor, const std::vector<std::string>& texts) {
  HashData2 record;
  record.name = name;
  record.minorVersion = minor;
  for (const auto& text : texts) record.hashes.insert(text);
  return record;
}

/// The parser over the body in both forms, the stream and the line reader; they must agree.
bool ParseBothWays(const std::string& body, HashData2& record) {
  HashData2 by_lines = record;
  std::istringstream stream(body);
  const bool accepted = ParseUpdateResponse(stream, record);
  std::istringstream again(body);
  StreamBufferSource source(again.rdbuf());
  LineReader lines(source);
  EXPECT_EQ(ParseUpdateResponse(lines, by_lines), accepted);
  EXPECT_EQ(by_lines.majorVersion, record.majorVersion);
  EXPECT_EQ(by_lines.minorVersion, record.minorVersion);
  EXPECT_TRUE(by_lines.hashes == record.hashes);
  return accepted;
}

const std::string kHashA = "0123456789abcdef0123456789abcdef";
const std::string kHashB = "fedcba9876543210fedcba9876543210";
const std::string kHashC = "00000000000000000000000000000000";

struct ParseCase {
  const char* what;
  std::vector<std::string> before;  // the black record at version 1.4
  std::string body;
  bool accepted;
  int32_t major;  // expected afterwards (1.4 when refused)
  int32_t minor;
  std::vector<std::string> after;  // ascending
};

TEST(ParseUpdateResponseTest, AppliesAnswersAsTheProtocolSays) {
  const std::vector<ParseCase> cases = {
      {"whole list replaces the set",
       {"old"},
       "[goog-black-hash 1.5]\n+" + kHashB + "\n+" + kHashA + "\n\n",
       true,
       1,
       5,
       {kHashA, kHashB}},
      {"changes apply in order to the kept texts",
       {kHashA, kHashB, "x"},
       "[goog-black-hash 1.6 update]\n-" + kHashA + "\n+" + kHashC + "\n-absent\n+" + kHashB +
           "\n-" + kHashC + "\n+" + kHashC + "\n\n",
       true,
       1,
       6,
       {kHashC, kHashB, "x"}},
      {"text around the header, carriage return",
       {},
       "xx [goog-black-hash 1.5] yy\r\n+a\n\n",
       true,
       1,
       5,
       {"a"}},
      {"header of the other list",
       {"keep"},
       "[goog-malware-hash 1.6]\n+a\n\n",
       false,
       1,
       4,
       {"keep"}},
      {"name compared with letter case",
       {"keep"},
       "[Goog-black-hash 1.6]\n+a\n\n",
       false,
       1,
       4,
       {"keep"}},
      {"header alone empties a whole list", {"a", "b"}, "[goog-black-hash 2.9]\n", true, 2, 9, {}},
      {"carriage return, leading space, bare plus",
       {},
       "[goog-black-hash 1.5]\n+abc\r\n+ abc\n+\n\n",
       true,
       1,
       5,
       {"", " abc", "abc"}},
      {"white space around a line is removed",
       {},
       "[goog-black-hash 1.5]\n \t+a \t\r\n\n",
       true,
       1,
       5,
       {"a"}},
      {"a line of spaces ends the body",
       {},
       "[goog-black-hash 1.5]\n+a\n   \n+b\n\n",
       true,
       1,
       5,
       {"a"}},
      {"a second header is an ignored line",
       {},
       "[goog-black-hash 1.2]\n+a\n[goog-black-hash 1.3]\n+b\n\n",
       true,
       1,
       2,
       {"a", "b"}},
      {"other lines are ignored",
       {"a"},
       "[goog-black-hash 1.2 update]\n*a\nhello\n=a\n+b\n\n",
       true,
       1,
       2,
       {"a", "b"}},
      {"last line without a line feed is not applied",
       {},
       "[goog-black-hash 1.2]\n+a\n+abc",
       true,
       1,
       2,
       {"a"}},
      {"end of input without an empty line", {}, "[goog-black-hash 1.2]\n+a\n", true, 1, 2, {"a"}},
      {"lower version than held is taken",
       {"a"},
       "[goog-black-hash 1.3 update]\n\n",
       true,
       1,
       3,
       {"a"}},
      {"leading zeros in the minor version", {}, "[goog-black-hash 1.007]\n\n", true, 1, 7, {}},
      {"largest minor version", {}, "[goog-black-hash 1.2147483647]\n\n", true, 1, 2147483647, {}},
      {"minor version out of range",
       {"keep"},
       "[goog-black-hash 1.2147483648]\n+a\n\n",
       false,
       1,
       4,
       {"keep"}},
      {"empty body", {"keep"}, "", false, 1, 4, {"keep"}},
      {"no header", {"keep"}, "+a\n+b\n\n", false, 1, 4, {"keep"}},
      {"header on the second line",
       {"keep"},
       "\n[goog-black-hash 1.5]\n+a\n",
       false,
       1,
       4,
       {"keep"}},
      {"two-digit major version", {"keep"}, "[goog-black-hash 12.5]\n\n", false, 1, 4, {"keep"}},
      {"missing minor version", {"keep"}, "[goog-black-hash 1.]\n\n", false, 1, 4, {"keep"}},
      {"update in capitals", {"keep"}, "[goog-black-hash 1.5 UPDATE]\n\n", false, 1, 4, {"keep"}},
      {"brackets before the name belong to it",
       {"keep"},
       "[[goog-black-hash 1.5]\n+a\n\n",
       false,
       1,
       4,
       {"keep"}},
      {"the first bracket that starts a header counts",
       {},
       "[x [y [goog-black-hash 1.5] [goog-black-hash 1.6]\n+a\n\n",
       true,
       1,
       5,
       {"a"}},
      {"a tab before the version", {"keep"}, "[goog-black-hash\t1.5]\n\n", false, 1, 4, {"keep"}},
      {"update without its bracket",
       {"keep"},
       "[goog-black-hash 1.5 update\n\n",
       false,
       1,
       4,
       {"keep"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    HashData2 record = Record("goog-black-hash", 4, c.before);
    EXPECT_EQ(ParseBothWays(c.body, record), c.accepted);
    EXPECT_EQ(record.majorVersion, c.major);
    EXPECT_EQ(record.minorVersion, c.minor);
    EXPECT_EQ(Texts(record.hashes), c.after);
    EXPECT_EQ(record.name, "goog-black-hash");
  }
}

// Lines are bounded: a first or later line of more than kMaxLineBytes bytes fails the answer,
// and the header is found in one pass however many "[" come before it (a backtracking
// search gave up, throwing, after about 14,000).
TEST(ParseUpdateResponseTest, LongLinesFailAndHeadersAreFoundInOnePass) {
  const std::string header = "[goog-black-hash 1.5]";
  struct LongCase {
    const char* what;
    std::string body;
    bool accepted;
  };
  const std::vector<LongCase> cases = {
      {"many brackets before the header", std::string(60000, '[') + " " + header + "\n+a\n\n",
       true},
      {"many brackets alone", std::string(kMaxLineBytes, '[') + "\n+a\n\n", false},
      {"first line of the largest length",
       header + std::string(kMaxLineBytes - header.size(), ' ') + "\n+a\n\n", true},
      {"first line one byte longer",
       header + std::string(kMaxLineBytes + 1 - header.size(), ' ') + "\n+a\n\n", false},
      {"a megabyte of brackets", std::string(1 << 20, '['), false},
      {"body line of the largest length",
       header + "\n+a\n+" + std::string(kMaxLineBytes - 1, 'b') + "\n\n", true},
      {"body line one byte longer", header + "\n+a\n+" + std::string(kMaxLineBytes, 'b') + "\n\n",
       false},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.what);
    HashData2 record = Record("goog-black-hash", 4, {});
    EXPECT_EQ(ParseBothWays(c.body, record), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(record.hashes.contains("a"));
    }
  }
}

TEST(ParseUpdateResponseTest, ReadsNothingAfterTheEmptyLine) {
  HashData2 record = Record("goog-malware-hash", -1, {});
  std::istringstream body("[goog-malware-hash 1.1]\n+a\n\n+b\nrest");
  ASSERT_TRUE(ParseUpdateResponse(body, record));
  std::string rest((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, "+b\nrest");
  EXPECT_EQ(Texts(record.hashes), std::vector<std::string>{"a"});
}

TEST(ParseUpdateResponseTest, WholeListOfManyTextsIsStoredExactly) {
  std::string body = "[goog-black-hash 1.1]\n";
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    char text[33];
    snprintf(text, sizeof text, "%08x%024x", i * 2654435761u, i);
    body += "+" + std::string(text) + "\n";
    expected.emplace_back(text);
  }
  body += "+" + expected[17] + "\n-" + expected[3] + "\n\n";
  expected.erase(expected.begin() + 3);
  std::sort(expected.begin(), expected.end());
  HashData2 record = Record("goog-black-hash", -1, {});
  std::istringstream in(body);
  ASSERT_TRUE(ParseUpdateResponse(in, record));
  EXPECT_EQ(Texts(record.hashes), expected);
}

}  // namespace
