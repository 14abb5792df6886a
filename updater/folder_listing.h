// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

/// Fills names with the entries of folder ("." and ".." left out), sorted by name. On failure
/// returns false, with errno as opendir or readdir left it.
bool ListFolderSorted(const std::string& folder, std::vector<std::string>* names);
