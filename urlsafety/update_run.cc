// The export Vetrin_Update: brings both data files up to date with the list service.

#include <sys/stat.h>

#include <string>

#include "hash_list.h"
#include "http_exchange.h"
#include "include/vetrin.h"
#include "list_file.h"
#include "program_folder.h"
#include "update_settings.h"

std::string& UpdateApiKey() {
  static std::string key;
  return key;
}

namespace {

/// Loads the list's data file into a fresh record, or keeps the fresh record (which asks for
/// the whole list) when there is no readable file.
HashData2 LoadPrivateRecord(const char* name, const std::string& path) {
  HashData2 record;
  record.name = name;
  LoadListFile(path, record);
  return record;
}

/// One exchange; the data file is rewritten only when the answer was accepted.
void UpdateList(HashData2& record, const std::string& path) {
  try {
    if (record.FetchUpdate()) SaveListFile(path, record);
  } catch (...) {
    // FetchUpdate and SaveListFile do not throw; nothing may leave the export regardless.
  }
}

}  // namespace

extern "C" VETRIN_EXPORT void Vetrin_Update(void) {
  try {
    // Without a known program folder there is nowhere to keep the lists.
    const std::string data_folder = DataFolder();
    if (data_folder.empty()) return;
    ::mkdir(data_folder.c_str(), 0755);  // one level; failures, "exists" included, ignored
    const std::string black_path = data_folder + "/black.dat";
    const std::string malware_path = data_folder + "/malware.dat";
    UpdateApiKey() = ApiKeySetting(data_folder);

    HashData2 black = LoadPrivateRecord("goog-black-hash", black_path);
    HashData2 malware = LoadPrivateRecord("goog-malware-hash", malware_path);
    UpdateList(black, black_path);
    UpdateList(malware, malware_path);
  } catch (...) {
    // Memory exhaustion while forming paths or loading: the export gives no result anyway.
  }
}
