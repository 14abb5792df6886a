// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <istream>
#include <string>

#include "answer_lines.h"
#include "hash_list.h"
#include "lookup_expressions.h"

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
/// The same over a line reader, which reads ahead of the empty line that ends the body (the
/// stream form above reads nothing after it).
bool ParseUpdateResponse(LineReader& body, HashData2& record, std::string* error = nullptr);
