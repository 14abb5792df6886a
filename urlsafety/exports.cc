// The library's C exports and its list registry.
#include <unistd.h>

#include <deque>
#include <locale>
#include <string>

#include "include/vetrin.h"
#include "list_file.h"
#include "lookup_expressions.h"
#include "program_folder.h"

namespace {

// The list registry: process-wide, made when the library is loaded, gone when it is unloaded.
ListSlot blackSlot;
ListSlot malwareSlot;

/// Names the slots' data files. The program folder does not change while the process runs,
/// so it is looked up only until it is known.
void SetDataPaths() {
  if (!blackSlot.dataPath.empty()) return;
  const std::string folder = DataFolder();
  blackSlot.dataPath = folder.empty() ? folder : folder + "/black.dat";
  malwareSlot.dataPath = folder.empty() ? folder : folder + "/malware.dat";
}

bool FileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

}  // namespace

extern "C" VETRIN_EXPORT unsigned char Vetrin_LoadData(void) {
  try {
    SetDataPaths();
    if (!FileExists(blackSlot.dataPath) || !FileExists(malwareSlot.dataPath)) return 0;
    ReloadIfNewer(malwareSlot);
    ReloadIfNewer(blackSlot);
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
    const std::string trimmed(TrimSpace(url, std::use_facet<std::ctype<char>>(locale)));
    const bool reloadMalware = malwareSlot.record.hashes.empty();
    const bool reloadBlack = blackSlot.record.hashes.empty();
    if (reloadMalware || reloadBlack) SetDataPaths();
    if (reloadMalware) ReloadIfNewer(malwareSlot);
    if (reloadBlack) ReloadIfNewer(blackSlot);
    if (!blackSlot.record.HasData() && !malwareSlot.record.HasData()) return 0;
    std::deque<std::string> hashTexts;
    if (!BuildUrlHashes(trimmed, hashTexts)) return 0;
    if (ContainsAnyHash(blackSlot.record, hashTexts)) return 1;
    return ContainsAnyHash(malwareSlot.record, hashTexts) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
