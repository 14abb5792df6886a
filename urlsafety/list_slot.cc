// SPDX-License-Identifier: Apache-2.0
// A list slot: the record the checks read, reloaded when its data file changes, with the
// locale step that every load takes first.
#include "list_slot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <clocale>
#include <cstring>
#include <locale>
#include <string>
#include <utility>

#include "list_index.h"

extern char** environ;

namespace {

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.modified_nanoseconds =
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  identity.size = static_cast<int64_t>(info.st_size);
  identity.inode = static_cast<uint64_t>(info.st_ino);
  identity.device = static_cast<uint64_t>(info.st_dev);
  return identity;
}

}  // namespace

void MakeUserLocaleGlobal() {
  // What the user's default locale is built from: the LANG and LC_* variables.
  std::string settings;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "LC_", 3) == 0 || std::strncmp(*variable, "LANG=", 5) == 0) {
      settings += *variable;
      settings += '\n';
    }
  }
  // Last made global by this function; only Vetrin_LoadData and Vetrin_CheckUrl get here, and
  // they never overlap.
  static std::string last_settings;
  static std::locale last_locale;
  static std::string last_c_name;
  static bool made = false;
  if (made && settings == last_settings && std::locale() == last_locale) {
    const char* c_name = std::setlocale(LC_ALL, nullptr);
    if (c_name != nullptr && last_c_name == c_name) return;
  }
  try {
    std::locale user("");
    std::locale::global(user);
    const char* c_name = std::setlocale(LC_ALL, nullptr);
    last_c_name = c_name != nullptr ? c_name : "";
    last_locale = user;
    last_settings = std::move(settings);
    made = true;
  } catch (const std::exception&) {
    // The user's locale is not installed: the global locale stays as it is.
    made = false;
  }
}

namespace {

/// The slot takes the record loaded whole from the file whose status is info. The record it
/// held before (and with it a mapping of an earlier index) goes: no check runs meanwhile.
void TakeRecord(ListSlot& slot, HashData2& loaded, const struct stat& info) {
  slot.unused_file = loaded.hashes.empty() ? IdentityOf(info) : FileIdentity();
  slot.record = std::move(loaded);
  slot.loaded_time = static_cast<int64_t>(info.st_mtime);
  slot.file_error = 0;
  slot.file_problem = nullptr;
}

}  // namespace

void ReloadIfNewer(ListSlot& slot) {
  MakeUserLocaleGlobal();
  struct stat info;
  if (stat(slot.data_path.c_str(), &info) != 0) {
    slot.looked = true;
    slot.file_error = errno;
    slot.file_problem = nullptr;
    return;
  }
  if (IdentityOf(info) == slot.unused_file) return;
  if (S_ISREG(info.st_mode) && static_cast<int64_t>(info.st_mtime) <= slot.loaded_time) return;
  slot.looked = true;
  try {
    HashData2 loaded;
    // The index spares parsing the data file, and its pages are shared by every process that
    // maps it.
    const std::string index_path = ListIndexPath(slot.data_path);
    const ListIndexLoad index =
        S_ISREG(info.st_mode) ? MapListIndex(index_path, info, &loaded) : ListIndexLoad::kAbsent;
    if (index == ListIndexLoad::kMapped) {
      TakeRecord(slot, loaded, info);
      return;
    }
    const char* problem = nullptr;
    switch (LoadListFileIfNewer(slot.data_path, slot.loaded_time, &loaded, &info, &problem)) {
      case ListFileLoad::kNotOpened:
        if (problem == nullptr) {
          slot.file_error = errno;
          slot.file_problem = nullptr;
        }
        return;
      case ListFileLoad::kDamaged:
        slot.unused_file = IdentityOf(info);
        slot.file_error = 0;
        slot.file_problem = problem;
        return;
      case ListFileLoad::kLoaded:
        // A missing, stale or damaged index is made again by the one who saves the list (an
        // index of anyone else would not be trusted by the others), then mapped, so that this
        // process too holds the list in shared pages. An index that is not trusted is left
        // alone.
        if (index != ListIndexLoad::kUntrusted && info.st_uid == geteuid() &&
            SaveListIndex(index_path, loaded, info, nullptr)) {
          HashData2 mapped;
          if (MapListIndex(index_path, info, &mapped) == ListIndexLoad::kMapped)
            loaded = std::move(mapped);
        }
        TakeRecord(slot, loaded, info);
        return;
    }
  } catch (const std::exception&) {
    // Out of memory: the slot stays as it was, and the file is tried again later.
  }
}
