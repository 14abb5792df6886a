// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "installation_paths.h"
#include "version.h"

/// "auto_mode": fetches the server version file from update_url (kServerVersionAttempts
/// attempts, with a pause after each failed one but the last) and, when the server offers a
/// newer version than the installed one, downloads the package and writes the hand-over file.
/// *installed and *offered receive the two versions as far as they were read. False with the
/// reason in *error when the run could not do its part, also when the maker's package key is
/// set and the server's offer is refused (unsigned, badly signed, expired, replayed: it is
/// not tried again); finding nothing newer is no failure.
bool RunAutoMode(const InstallationPaths& paths, const std::string& update_url, Version* installed,
                 Version* offered, std::string* error);
