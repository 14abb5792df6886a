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
ListSlot blackSlot;
ListSlot malwareSlot;

/// Names the slots' data files. The program folder does not change while the process runs,
/// so it is looked up only until it is known.
void SetDataPaths() {
  if (!blackSlot.dataPath.empty()) return;
  const std::string folder = DataFolder();
  blackSlot.dataPath = DataFilePath(folder, kBlackFile);
  malwareSlot.dataPath = DataFilePath(folder, kMalwareFile);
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
    UrlDigests digests;
    if (!BuildUrlDigests(trimmed, digests)) return 0;
    if (ContainsAnyDigest(blackSlot.record, digests)) return 1;
    return ContainsAnyDigest(malwareSlot.record, digests) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" VETRIN_EXPORT void Vetrin_Update(void) {
  try {
    // Without a known program folder there is nowhere to keep the lists.
    const std::string dataFolder = DataFolder();
    if (dataFolder.empty()) return;
    ::mkdir(dataFolder.c_str(), 0755);  // one level; failures, "exists" included, ignored
    const std::string blackPath = DataFilePath(dataFolder, kBlackFile);
    const std::string malwarePath = DataFilePath(dataFolder, kMalwareFile);
    UpdateApiKey() = ApiKeySetting(dataFolder);

    HashData2 black = LoadPrivateRecord("goog-black-hash", blackPath);
    HashData2 malware = LoadPrivateRecord("goog-malware-hash", malwarePath);
    // One exchange per list; a data file is rewritten only when its answer was accepted.
    if (black.FetchUpdate()) SaveListFile(blackPath, black);
    if (malware.FetchUpdate()) SaveListFile(malwarePath, malware);
  } catch (...) {
    // Memory exhaustion while forming paths or loading: the export gives no result anyway.
  }
}
