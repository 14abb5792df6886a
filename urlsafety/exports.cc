// The library's C exports, its list registry and the update run.
#include <sys/stat.h>
#include <unistd.h>

#include <locale>
#include <string>

#include "hash_list.h"
#include "http_exchange.h"
#include "include/vetrin.h"
#include "list_file.h"
#include "lookup_expressions.h"
#include "program_folder.h"
#include "update_settings.h"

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

/// A private record of the update run: the list's data file loaded into a fresh record, or the
/// fresh record (which asks for the whole list) when there is no readable file.
HashData2 LoadPrivateRecord(const char* name, const std::string& path) {
  HashData2 record;
  record.name = name;
  LoadListFile(path, record);
  return record;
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
  try {
    // Without a known program folder there is nowhere to keep the lists.
    const std::string data_folder = DataFolder();
    if (data_folder.empty()) return;
    ::mkdir(data_folder.c_str(), 0755);  // one level; failures, "exists" included, ignored
    const std::string black_path = DataFilePath(data_folder, kBlackFile);
    const std::string malware_path = DataFilePath(data_folder, kMalwareFile);
    UpdateApiKey() = ApiKeySetting(data_folder);

    HashData2 black = LoadPrivateRecord("goog-black-hash", black_path);
    HashData2 malware = LoadPrivateRecord("goog-malware-hash", malware_path);
    // One exchange per list; a data file is rewritten only when its answer was accepted.
    if (black.FetchUpdate()) SaveListFile(black_path, black);
    if (malware.FetchUpdate()) SaveListFile(malware_path, malware);
  } catch (...) {
    // Memory exhaustion while forming paths or loading: the export gives no result anyway.
  }
}
