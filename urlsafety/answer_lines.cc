// SPDX-License-Identifier: Apache-2.0
#include "answer_lines.h"

#include <limits>

bool ParseInt32(const std::string& text, int32_t* value) {
  size_t position = 0;
  bool negative = false;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    negative = text[position] == '-';
    ++position;
  }
  if (position == text.size()) return false;
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t magnitude = 0;
  for (; position < text.size(); ++position) {
    const char c = text[position];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return false;
  }
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

LineStatus ReadLine(std::istream& in, std::string& buffer, std::string_view* line) {
  *line = std::string_view();
  if (!in.good()) return LineStatus::kEnd;
  if (buffer.size() < kMaxLineBytes + 1) buffer.resize(kMaxLineBytes + 1);
  // Stores at most kMaxLineBytes bytes; fails when the line feed does not follow them.
  in.getline(buffer.data(), static_cast<std::streamsize>(kMaxLineBytes + 1));
  const size_t count = static_cast<size_t>(in.gcount());
  if (in.eof() || in.bad()) {
    *line = std::string_view(buffer.data(), count);
    return LineStatus::kEnd;
  }
  if (in.fail()) return LineStatus::kTooLong;
  *line = std::string_view(buffer.data(), count - 1);  // without the line feed
  return LineStatus::kLine;
}
