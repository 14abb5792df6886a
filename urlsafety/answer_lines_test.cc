// SPDX-License-Identifier: Apache-2.0
#include "answer_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

/// Hands out a text in pieces of at most `piece` bytes; counts the reads after its end.
class PieceSource : public ByteSource {
 public:
  PieceSource(std::string text, size_t piece) : text_(std::move(text)), piece_(piece) {}
  size_t ReadSome(char* buffer, size_t size) override {
    if (at_ == text_.size()) ++reads_at_end_;
    const size_t count = std::min({size, piece_, text_.size() - at_});
    std::memcpy(buffer, text_.data() + at_, count);
    at_ += count;
    return count;
  }
  int reads_at_end() const { return reads_at_end_; }

 private:
  std::string text_;
  size_t piece_;
  size_t at_ = 0;
  int reads_at_end_ = 0;
};

using Lines = std::vector<std::pair<LineStatus, std::string>>;

/// Every line up to and including the first kEnd or kTooLong.
template <class Next>
Lines AllLines(Next next) {
  Lines lines;
  std::string_view line;
  LineStatus status;
  do {
    status = next(&line);
    lines.emplace_back(status, status == LineStatus::kTooLong ? "" : std::string(line));
  } while (status == LineStatus::kLine);
  return lines;
}

// The line reader gives the lines, ends and failures that ReadLine gives on the same input,
// however the input arrives, and reads nothing more once a line is complete.
TEST(LineReaderTest, ReadsAsReadLineDoesInAnyPieces) {
  const std::string longest(kMaxLineBytes, 'x');
  const std::vector<std::string> inputs = {
      "",
      "\n",
      "a\nbc\n\nd",
      "one\r\ntwo \n\n",
      "no line feed",
      longest + "\nafter\n",
      longest,
      longest + "y\nafter\n",
      "a\n" + std::string(3 * kMaxLineBytes, 'z'),
      std::string(200000, '\n'),
  };
  for (const std::string& input : inputs) {
    std::istringstream stream(input);
    std::string buffer;
    const Lines expected =
        AllLines([&](std::string_view* line) { return ReadLine(stream, buffer, line); });
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16384}, size_t{1} << 30}) {
      SCOPED_TRACE(input.substr(0, 20) + " in pieces of " + std::to_string(piece));
      PieceSource source(input, piece);
      LineReader reader(source);
      EXPECT_EQ(AllLines([&](std::string_view* line) { return reader.Next(line); }), expected);
      EXPECT_TRUE(reader.ended());
      // After the end every call gives kEnd and nothing.
      std::string_view line = "left";
      EXPECT_EQ(reader.Next(&line), LineStatus::kEnd);
      EXPECT_TRUE(line.empty());
    }
  }
}

TEST(LineReaderTest, WaitsForNothingAfterACompleteLine) {
  PieceSource source("HTTP/1.1 200 OK\r\n\r\nbody\n\n", 1 << 20);
  LineReader reader(source);
  std::string_view line;
  for (const char* expected : {"HTTP/1.1 200 OK\r", "\r", "body", ""}) {
    ASSERT_EQ(reader.Next(&line), LineStatus::kLine);
    EXPECT_EQ(line, expected);
  }
  EXPECT_EQ(source.reads_at_end(), 0);
  EXPECT_FALSE(reader.ended());
  EXPECT_EQ(reader.taken(), 25);
  EXPECT_EQ(reader.consumed(), 25);
}

// Read takes what the lines left in the buffer first, then the source, and counts both.
TEST(LineReaderTest, ReadsBytesAfterLines) {
  for (size_t piece : {size_t{1}, size_t{5}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    PieceSource source("3\r\nabcdefgh", piece);
    LineReader reader(source);
    std::string_view line;
    ASSERT_EQ(reader.Next(&line), LineStatus::kLine);
    EXPECT_EQ(line, "3\r");
    char bytes[8] = {};
    EXPECT_EQ(reader.Read(bytes, 5), 5u);
    EXPECT_EQ(std::string(bytes, 5), "abcde");
    EXPECT_EQ(reader.consumed(), 8);
    EXPECT_EQ(reader.Read(bytes, 8), 3u);  // the input ends first
    EXPECT_EQ(std::string(bytes, 3), "fgh");
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(reader.taken(), 11);
  }
}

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
