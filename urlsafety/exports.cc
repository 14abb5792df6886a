// SPDX-License-Identifier: Apache-2.0
// The library's C exports and its list registry; the update run lives in update_run.cc.
#include <unistd.h>

#include <cerrno>
#include <locale>
#include <string>

#include "hash_list.h"
#include "include/vetrin.h"
#include "list_lookup.h"
#include "list_slot.h"
#include "list_table.h"
#include "lookup_expressions.h"
#include "program_folder.h"
#include "update_run.h"

namespace {

// The list registry, one slot per row of kLists: process-wide, made when the library is loaded,
// gone when it is unloaded.
ListSlot slots[kListCount];
static_assert(kListCount <= HashSet::kMaxSetsPerLookup,
              "a check looks all lists up in one pass: raise HashSet::kMaxSetsPerLookup");

/// Names the slots' data files. The data folder does not change while the process runs, so it
/// is looked up only until it is known.
void SetDataPaths() {
  if (!slots[0].data_path.empty()) return;
  const std::string folder = DataFolder();
  for (size_t i = 0; i < kListCount; ++i) slots[i].data_path = DataFilePath(folder, kLists[i].file);
}

bool FileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

}  // namespace

extern "C" VETRIN_EXPORT unsigned char Vetrin_LoadData(void) {
  try {
    SetDataPaths();
    bool all_present = true;
    for (ListSlot& slot : slots) {
      if (FileExists(slot.data_path)) continue;
      slot.looked = true;
      slot.file_error = errno;
      slot.file_problem = nullptr;
      all_present = false;
    }
    if (!all_present) return 0;
    // The last list first, as loads have always gone (the malware list before the black one).
    for (size_t i = kListCount; i-- > 0;) ReloadIfNewer(slots[i]);
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" VETRIN_EXPORT unsigned char Vetrin_CheckUrl(const char* url) {
  if (url == nullptr) return 0;
  try {
    // Held while its facet is used: loading a list below makes another locale global.
    const std::locale locale;
    const std::string_view trimmed = TrimSpace(url, std::use_facet<std::ctype<char>>(locale));
    // A slot without hashes looks for its file at every check, the last list first.
    bool any_data = false;
    const HashData2* records[kListCount];
    for (size_t i = kListCount; i-- > 0;) {
      if (slots[i].record.hashes.empty()) {
        SetDataPaths();
        ReloadIfNewer(slots[i]);
      }
      any_data |= slots[i].record.HasData();
      records[i] = &slots[i].record;
    }
    if (!any_data) return 0;
    UrlDigests digests;
    if (!BuildUrlDigests(trimmed, digests)) return 0;
    // All lists in one pass: their memory reads overlap.
    return ContainsAnyDigestInAny(records, kListCount, digests) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" VETRIN_EXPORT void Vetrin_Update(void) {
  // Each list's outcome goes to the diagnostic log, when a maintainer named one.
  RunUpdate(DataFolder());
}

extern "C" VETRIN_EXPORT size_t vetrin_tool_list_states(ListLoadState* states, size_t capacity) {
  for (size_t i = 0; i < kListCount && i < capacity; ++i) {
    const ListSlot& slot = slots[i];
    states[i] = ListLoadState{slot.looked, slot.record.HasData(), slot.record.hashes.size(),
                              slot.file_error, slot.file_problem};
  }
  return kListCount;
}
