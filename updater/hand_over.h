#pragma once

#include <string>

#include "version.h"

/// The hand-over file "update.tmp" in the installation folder tells the next "process_mode"
/// run that a downloaded package waits to be installed.

/// Writes "IsCopy" = "1", then "Vesion" = the version's text, into section "Update" of
/// folder + "update.tmp" (folder ends with "/"). Returns false when a write failed.
bool WriteHandOverFile(const std::string& folder, const Version& version);
