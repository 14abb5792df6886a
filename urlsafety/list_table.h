// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <iterator>

/// One Safe Browsing list that Vetrin keeps: its name at the service, its data file in the
/// data folder and the short name the tool shows.
struct ListInfo {
  const char* name;
  const char* file;
  const char* short_name;
};

/// The lists, in the order of lookups and updates: adding a list is adding a row here.
inline constexpr ListInfo kLists[] = {
    {"goog-black-hash", "black.dat", "black"},
    {"goog-malware-hash", "malware.dat", "malware"},
};
inline constexpr size_t kListCount = std::size(kLists);
