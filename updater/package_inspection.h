// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "install_file_system.h"
#include "package_reader.h"

/// One entry of a package as the installer places it.
struct InspectedEntry {
  PackageEntry entry;  ///< as the reader describes it; its mode is the one the file gets
  std::string placed;  ///< the name under the installation folder, "/" between folders
};

/// Something the installer would refuse, or change, about a package or one of its entries.
struct PackageFinding {
  int32_t index = -1;  ///< the entry, or -1 for the archive as a whole
  std::string name;    ///< the entry's name as cleaned
  bool refused = false;
  std::string text;
};

/// The name an entry is placed under: its cleaned name without empty or "." steps. Empty with
/// *refusal set for a name that still climbs, or that would land on one of the updater's own
/// names (its work folder, the hand-over files, the temporaries a run removes as leftovers).
std::string PlacedEntryName(const std::string& cleaned, std::string* refusal);

/// Goes through every entry of the open package as the installer does before it writes
/// anything, and lists in *findings what it would refuse (a name placed outside the folder or
/// on the updater's own files, a name twice, an encrypted entry, a method it cannot decode, a
/// symbolic link whose target leaves the folder, an entry inside a link) and what it changes (group
/// and other write bits cleared, no Unix mode kept). With an installation folder (not empty; looked
/// at through fs), an entry without a Unix mode that replaces a file there takes that file's mode,
/// so that a package made on Windows or by Java keeps the browser's programs executable. With
/// check_data, every entry is also decoded and its size and CRC-32 checked, as the installation
/// would. The entries to install go to *entries (without a folder entry for the installation folder
/// itself). True when nothing is refused.
bool InspectPackage(PackageReader* reader, InstallFileSystem& fs, const std::string& folder,
                    bool check_data, std::vector<InspectedEntry>* entries,
                    std::vector<PackageFinding>* findings);
