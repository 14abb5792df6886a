// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "version.h"

/// The hand-over file "update.tmp" in the installation folder tells the next "process_mode"
/// run that a downloaded package waits to be installed.

/// Writes the hand-over file at path ("update.tmp" of InstallationPaths) as section "Update" with
/// "IsCopy" = "1" and "Vesion" = the version's text, both in one replacement of the whole file, so
/// no reader ever sees one without the other. Call it once the package is in place. Returns false
/// when the file could not be written; then no hand-over file is left, not even an older one, since
/// that would now offer the new package.
bool WriteHandOverFile(const std::string& path, const Version& version);
