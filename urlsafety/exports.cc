// The library's C exports, its list registry and the update run.
#include <unistd.h>

#include <locale>
#include <string>

#include "hash_list.h"
#include "include/vetrin.h"
#include "list_file.h"
#include "lookup_expressions.h"
#include "program_folder.h"
#include "update_run.h"

namespace {

constexpr char kBlackFile[] = "black.dat";
constexpr char kMalwareFile[] = "malware.dat";

// The list registry: process-wide, made when the library is loaded, gone when it is unloaded.
ListSlot black_slot;
ListSlot malware_slot;

/// Names the slots' data files. The program folder does not change while the process runs,
/// so it is looked up only until it is known.
void SetDataPaths() {
  if (!black_slot.data_path.empty()) return;
  const std::string folder = DataFolder();
  black_slot.data_path = DataFilePath(folder, kBlackFile);
  malware_slot.data_path = DataFilePath(folder, kMalwareFile);
}

bool FileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

}  // namespace

extern "C" VETRIN_EXPORT unsigned char Vetrin_LoadData(void) {
  try {
    SetDataPaths();
    if (!FileExists(black_slot.data_path) || !FileExists(malware_slot.data_path)) return 0;
    ReloadIfNewer(malware_slot);
    ReloadIfNewer(black_slot);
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
    const bool reload_malware = malware_slot.record.hashes.empty();
    const bool reload_black = black_slot.record.hashes.empty();
    if (reload_malware || reload_black) SetDataPaths();
    if (reload_malware) ReloadIfNewer(malware_slot);
    if (reload_black) ReloadIfNewer(black_slot);
    if (!black_slot.record.HasData() && !malware_slot.record.HasData()) return 0;
    UrlDigests digests;
    if (!BuildUrlDigests(trimmed, digests)) return 0;
    // Both lists in one pass (black, then malware): their memory reads overlap.
    return ContainsAnyDigestInEither(black_slot.record, malware_slot.record, digests) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" VETRIN_EXPORT void Vetrin_Update(void) {
  // Each list's outcome goes to the diagnostic log, when a maintainer named one.
  RunUpdate(DataFolder());
}
