#include "update_run.h"

#include <sys/stat.h>

#include "diagnostic_log.h"
#include "hash_list.h"
#include "http_exchange.h"
#include "list_file.h"
#include "program_folder.h"
#include "update_settings.h"

namespace {

/// One list's update with the key and service of this run.
void UpdateList(const std::string& api_key, const std::string& key_problem,
                ListUpdateResult& result) {
  if (!CheckListFileWritable(result.path, &result.reason)) {
    result.reason = "skipped, the data file could not be saved: " + result.reason;
    return;
  }
  HashData2 record;
  record.name = result.list->name;
  LoadListFile(result.path, record);
  if (!ExchangeUpdate(record, ServiceHost(), api_key, &result.reason)) {
    if (!key_problem.empty()) result.reason += " (" + key_problem + ")";
    return;
  }
  std::string why;
  result.updated = SaveListFile(result.path, record, &why);
  if (!result.updated)
    result.reason = "the accepted answer could not be saved to " + result.path + " (" + why + ")";
}

}  // namespace

std::vector<ListUpdateResult> RunUpdate(const std::string& data_folder) {
  std::vector<ListUpdateResult> results;
  try {
    results.resize(kListCount);
    for (size_t i = 0; i < kListCount; ++i) {
      results[i].list = &kLists[i];
      results[i].path = DataFilePath(data_folder, kLists[i].file);
    }
    if (data_folder.empty()) {
      for (ListUpdateResult& result : results)
        result.reason = "the host's program folder is unknown and no data folder is set";
    } else {
      ::mkdir(data_folder.c_str(), 0755);  // one level; failures, "exists" included, ignored
      std::string key_problem;
      const std::string api_key = ApiKeySetting(data_folder, &key_problem);
      for (ListUpdateResult& result : results) {
        try {
          UpdateList(api_key, key_problem, result);
        } catch (...) {
          result.reason = "out of memory";
        }
      }
    }
    for (const ListUpdateResult& result : results) {
      WriteDiagnostic(std::string("update of ") + result.list->name +
                      (result.updated ? ": updated " + result.path
                                      : ": not updated: " + result.reason));
    }
  } catch (...) {
    // Memory exhausted while forming the results: they are all "not updated".
  }
  return results;
}
