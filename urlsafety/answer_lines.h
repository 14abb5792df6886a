// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

// The lines of a list service's answer, read the same way in its HTTP status line, headers and
// chunk sizes and in the body that updates a list: each line is bounded, and numbers are taken
// only in the one form the service writes.

/// Longest line of an update answer, without its line feed.
constexpr size_t kMaxLineBytes = 64 * 1024;

enum class LineStatus {
  kLine,     ///< a line and its line feed were read
  kEnd,      ///< the input ended (or failed) before a line feed; *line holds what came
  kTooLong,  ///< more than kMaxLineBytes bytes before the line feed; the stream has failed
};

/// Reads one line, up to a line feed that is consumed but not kept, through `buffer` (which it
/// may grow to kMaxLineBytes + 1 bytes; *line views into it until the next call).
LineStatus ReadLine(std::istream& in, std::string& buffer, std::string_view* line);

/// Text to signed 32-bit integer: an optional sign, then one or more decimal digits and
/// nothing else. Returns false, leaving *value alone, for anything else or out of range.
bool ParseInt32(const std::string& text, int32_t* value);
