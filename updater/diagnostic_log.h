// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

/// Appends one line to the maintainer's diagnostic log (DiagnosticLogPath() in settings.h):
/// the time (UTC), the process id, the command word and why the run failed. Does nothing when
/// no log is set, which is the default: nothing is logged unless a maintainer asks. A log that
/// cannot be written is passed over, since the run's own outcome does not depend on it, and so
/// is a link, a FIFO or a file that another user made at the log's name.
void LogFailedRun(const std::string& word, const std::string& reason);
