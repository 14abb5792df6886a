// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

/// Appends "TIME vetrin: TEXT" as one line (UTC time, ISO 8601; line breaks in TEXT become
/// blanks) to the file that the environment variable VETRIN_DIAGNOSTIC_LOG names, creating it
/// with mode 0600; does nothing when the variable is unset or empty, which is the default. A link, a FIFO or a file of
/// another user at that name is never written. Callers never pass a secret.
/// A failed write is ignored: the log never changes what it records. Never throws.
void WriteDiagnostic(const std::string& text);
