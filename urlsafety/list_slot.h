// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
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
  /// What the last look at the data file found, for a host that names the lists without data:
  /// whether there was a look at all, the errno of a file that could not be examined or opened,
  /// and why a file did not load (damaged, not a regular file); both clear after a whole load.
  bool looked = false;
  int file_error = 0;
  const char* file_problem = nullptr;
};

/// A slot's state as the vetrin tool shows it after a load or check, so that naming the lists
/// without data costs no second read of their files.
struct ListLoadState {
  bool looked;
  bool has_data;
  uint64_t text_count;
  int file_error;
  const char* file_problem;
};

/// The library's one export beyond the Vetrin_* functions, for the vetrin tool alone (it is in
/// no public header): fills up to capacity states, one per row of kLists, and returns how many
/// lists there are. Must not overlap Vetrin_LoadData or Vetrin_CheckUrl.
using ListLoadStatesFunction = size_t(ListLoadState* states, size_t capacity);
inline constexpr char kListLoadStatesExport[] = "vetrin_tool_list_states";

/// Makes the user's default locale global (the classic one stays when that locale is not
/// installed), then loads the slot's data file when it exists, its last-write time is later
/// than loaded_time and it is not the slot's unused_file. The slot changes, record and time
/// together, only after a complete load. A damaged file or one that is not a regular file (a
/// FIFO, a folder, a device: never opened) becomes the unused_file. When neither the locale
/// settings of the environment nor the global locale changed since the last call, the locale
/// step costs no locale construction; an unchanged file costs one status query. The list's
/// index (ListIndexPath) is mapped instead of parsing the data file when it is trusted and was
/// made from that data file; else the data file is read and, when the running user owns it,
/// the index made again from it (failures ignored) and mapped.
void ReloadIfNewer(ListSlot& slot);

/// Makes the user's default locale (the locale of the empty name) the global C++ and C
/// locale, unless it already is since the last call and the environment's LANG and LC_*
/// variables are unchanged. Keeps the global locale when the user's locale is not installed.
void MakeUserLocaleGlobal();
