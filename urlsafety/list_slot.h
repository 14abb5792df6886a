// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

#include "hash_list.h"
#include "list_file.h"

/// What tells one version of a data file from another without reading it.
struct FileIdentity {
  int64_t modified_nanoseconds = 0;
  int64_t size = -1;
  uint64_t inode = 0;
  uint64_t device = 0;

  bool operator==(const FileIdentity& other) const {
    return modified_nanoseconds == other.modified_nanoseconds && size == other.size &&
           inode == other.inode && device == other.device;
  }
};

/// A list record together with its data file and the last-write time (seconds since the
/// epoch) of the file it was last completely loaded from. unused_file is the identity of the
/// last file that was damaged, not a regular file, or loaded whole without any hash text:
/// that file is not read again until its identity changes.
struct ListSlot {
  HashData2 record;
  std::string data_path;
  int64_t loaded_time = 0;
  FileIdentity unused_file;
};

/// Makes the user's default locale global (the classic one stays when that locale is not
/// installed), then loads the slot's data file when it exists, its last-write time is later
/// than loaded_time and it is not the slot's unused_file. The slot changes, record and time
/// together, only after a complete load. A damaged file or one that is not a regular file (a
/// FIFO, a folder, a device: never opened) becomes the unused_file. When neither the locale
/// settings of the environment nor the global locale changed since the last call, the locale
/// step costs no locale construction; an unchanged file costs one status query.
void ReloadIfNewer(ListSlot& slot);

/// Makes the user's default locale (the locale of the empty name) the global C++ and C
/// locale, unless it already is since the last call and the environment's LANG and LC_*
/// variables are unchanged. Keeps the global locale when the user's locale is not installed.
void MakeUserLocaleGlobal();
