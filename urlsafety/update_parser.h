#pragma once

#include <cstdint>
#include <istream>
#include <locale>
#include <string>
#include <string_view>

#include "hash_list.h"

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
/// a header of another list or a minor version outside the signed 32-bit range.
bool ParseUpdateResponse(std::istream& body, HashData2& record);

/// Text to signed 32-bit integer: an optional sign, then one or more decimal digits and
/// nothing else. Returns false, leaving *value alone, for anything else or out of range.
bool ParseInt32(const std::string& text, int32_t* value);

/// `text` without the white space (as `ctype` classifies it) at both of its ends.
std::string_view TrimSpace(std::string_view text, const std::ctype<char>& ctype);
