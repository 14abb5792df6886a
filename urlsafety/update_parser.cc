// SPDX-License-Identifier: Apache-2.0
#include "update_parser.h"

#include <exception>
#include <locale>
#include <string>
#include <string_view>

namespace {

struct ListHeader {
  std::string_view name;
  char major;
  std::string_view minor;
  bool update;
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

/// Finds the first "[NAME M.N]" or "[NAME M.N update]" in the line: NAME one or more bytes that
/// are not white space, M one digit, N one or more digits. This is the language of the search
/// for the pattern \[(\S+) (\d)\.(\d+)( update)?\], with the same leftmost match, found
/// in one pass: every "[" of a run of non-space bytes has the same end of NAME (the end of
/// the run), so one look at what follows the run settles them all.
bool FindListHeader(std::string_view line, const std::ctype<char>& ctype, ListHeader* header) {
  const auto space = [&ctype](char c) { return ctype.is(std::ctype_base::space, c); };
  size_t open = 0;
  while ((open = line.find('[', open)) != std::string_view::npos) {
    size_t end = open + 1;
    while (end < line.size() && !space(line[end])) ++end;
    // The leftmost "[" of the run whose NAME is not empty.
    if (end > open + 1) {
      size_t at = end;
      if (at + 3 < line.size() && line[at] == ' ' && IsDigit(line[at + 1]) && line[at + 2] == '.' &&
          IsDigit(line[at + 3])) {
        const size_t digits = at + 3;
        at = digits;
        while (at < line.size() && IsDigit(line[at])) ++at;
        constexpr std::string_view kUpdate = " update]";
        const bool update = line.substr(at, kUpdate.size()) == kUpdate;
        if (update || (at < line.size() && line[at] == ']')) {
          header->name = line.substr(open + 1, end - open - 1);
          header->major = line[end + 1];
          header->minor = line.substr(digits, at - digits);
          header->update = update;
          return true;
        }
      }
    }
    open = end;
  }
  return false;
}

/// The parser over any line source: next_line(&line) gives a LineStatus as ReadLine does.
template <class NextLine>
bool ParseLines(NextLine next_line, HashData2& record, std::string* error) {
  auto fail = [error](const char* reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  try {
    // Held for as long as its facet is used: another thread may replace the global locale.
    const std::locale locale;
    const auto& ctype = std::use_facet<std::ctype<char>>(locale);
    std::string_view line;
    if (next_line(&line) == LineStatus::kTooLong)
      return fail("the body's first line is longer than 64 KiB");
    ListHeader header;
    if (!FindListHeader(line, ctype, &header)) return fail("the body has no list header line");
    if (header.name != record.name) return fail("the body's header names another list");
    // Converted before anything changes, so that a refused answer leaves the record whole.
    int32_t minor_version = 0;
    if (!ParseInt32(std::string(header.minor), &minor_version))
      return fail("the body's header holds a version out of range");
    if (!header.update) record.hashes.clear();
    record.majorVersion = header.major - '0';
    record.minorVersion = minor_version;

    while (true) {
      const LineStatus status = next_line(&line);
      // A last line that the input ends without a line feed after is not applied.
      if (status == LineStatus::kEnd) break;
      if (status == LineStatus::kTooLong) return fail("a line of the body is longer than 64 KiB");
      // Most lines have no white space at either end: two looks settle it.
      const std::string_view text =
          !line.empty() && !ctype.is(std::ctype_base::space, line.front()) &&
                  !ctype.is(std::ctype_base::space, line.back())
              ? line
              : TrimSpace(line, ctype);
      if (text.empty()) break;
      try {
        if (text[0] == '+') {
          record.hashes.insert(text.substr(1));
        } else if (text[0] == '-') {
          record.hashes.erase(text.substr(1));
        }
      } catch (const std::exception&) {
        // A line that cannot be applied (memory exhausted) is skipped; the others still count.
      }
    }
    return true;
  } catch (const std::exception&) {
    // Memory exhausted for the line buffer or the header's copy.
    return fail("out of memory");
  }
}

}  // namespace

bool ParseUpdateResponse(std::istream& body, HashData2& record, std::string* error) {
  std::string buffer;
  return ParseLines([&](std::string_view* line) { return ReadLine(body, buffer, line); }, record,
                    error);
}

bool ParseUpdateResponse(LineReader& body, HashData2& record, std::string* error) {
  return ParseLines([&body](std::string_view* line) { return body.Next(line); }, record, error);
}
