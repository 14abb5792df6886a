// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "installation_paths.h"

/// "process_mode": installs the package that auto_mode prepared, records the new version, runs
/// the package's attachment program and starts the browser. False with the reason in *error
/// when a package waiting to be installed could not be; nothing waiting is no failure.
bool RunProcessMode(const InstallationPaths& paths, std::string* error);
