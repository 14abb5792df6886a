// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>

#include "temp_folder.h"

namespace pelmo_testing {

/// A fresh folder laid out as a host of libvetrin.so installs it: a copy of each file (the
/// library, the vetrin tool, a test host: whatever the test runs) under its own name, so the
/// host finds the library beside itself and keeps its lists in gsb/ there. With make_data_folder
/// gsb/ is made empty; else it is left to the first update. Header-only: the Vetrin tests alone
/// use it, with the paths their build gives them.
inline TempFolder MakeVetrinHostFolder(std::initializer_list<const char*> files,
                                       bool make_data_folder = true) {
  namespace fs = std::filesystem;
  TempFolder folder = TempFolder::CreateOrDie();
  for (const char* file : files) fs::copy_file(file, folder.Path(fs::path(file).filename()));
  if (make_data_folder) fs::create_directory(folder.Path("gsb"));
  return folder;
}

/// The environment that points the Vetrin programs of a host folder at its gsb/. A build may
/// name a data folder of its own (the Debian packages' /var/lib/vetrin), which then takes the
/// place of gsb/ beside the host: tests name the folder their programs use, so that they never
/// read or write the machine's shared lists.
inline std::map<std::string, std::string> VetrinDataFolderEnvironment(const std::string& folder) {
  return {{"VETRIN_DATA_FOLDER", folder + "/gsb"}};
}

}  // namespace pelmo_testing
