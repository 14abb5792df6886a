#pragma once

#include <cstdint>
#include <istream>
#include <locale>
#include <string>
#include <string_view>

#include "hash_list.h"
#include "lookup_expressions.h"

/// The request target that asks the list service for the record's list: path and query,
/// "/safebrowsing/update?client=api&apikey=KEY&version=NAME:MAJOR:MINOR". Nothing is
/// percent-encoded.
std::string UpdateRequestTarget(const HashData2& record, const std::string& api_key);

/// Applies an update answer, read from `body` (positioned at its first byte), to `record`.
/// Returns true when the first line carries the header "[NAME M.N]" or "[NAME M.N update]"
/// for the record's list: the record then holds version M.N and, for a whole list (no
/// " update"), only the "+" lines that follow, else its old texts changed by the "+" and "-"
/// lines in order. Lines are read up to an empty line or the end of the input; a last line
/// without a line feed is not applied. Returns false, record unchanged, for a missing header,
/// a header of another list, a minor version outside the signed 32-bit range or a first line
/// longer than kMaxLineBytes; false, record half changed, for a later line longer than that.
/// On false, *error (when not null) says why. Never throws; time and memory are linear in the
/// input (one line at a time).
bool ParseUpdateResponse(std::istream& body, HashData2& record, std::string* error = nullptr);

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
