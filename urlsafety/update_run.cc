// SPDX-License-Identifier: Apache-2.0
#include "update_run.h"

#include <sys/stat.h>

#include "diagnostic_log.h"
#include "hash_list.h"
#include "http_exchange.h"
#include "list_file.h"
#include "list_index.h"
#include "program_folder.h"
#include "update_settings.h"

namespace {

/// Loads the list's data file into the record as LoadListFile does, but from the list's index
/// when that is trusted and made from this data file: the same record, without parsing.
void LoadRecord(const std::string& path, HashData2& record) {
  try {
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        MapListIndex(ListIndexPath(path), info, &record) == ListIndexLoad::kMapped)
      return;
  } catch (const std::exception&) {
    // Out of memory: the data file is read instead.
  }
  LoadListFile(path, record);
}

void SaveFailed(ListUpdateResult& result, const std::string& why) {
  result.reason = "the accepted answer could not be saved to " + result.path + " (" + why + ")";
}

/// One list's update with the key, service and options of this run, up to its save's first
/// step: an accepted answer is written into the list's temporaries (*save), which the caller
/// finishes once every exchange has run, so that their disk writes overlap the next exchange.
/// Whether the save is under way.
bool UpdateList(const std::string& api_key, const std::string& key_problem,
                const ServiceAddress& service, const ExchangeOptions& options,
                ListUpdateResult& result, ListSave& save) {
  if (api_key.empty()) {  // the service refuses a request without a key: none is sent
    result.reason = key_problem.empty() ? "no API key" : key_problem;
    return false;
  }
  if (!CheckListFileWritable(result.path, &result.reason)) {
    result.reason = "skipped, the data file could not be saved: " + result.reason;
    return false;
  }
  HashData2 record;
  record.name = result.list->name;
  LoadRecord(result.path, record);
  if (!ExchangeUpdate(record, service, api_key, &result.reason, options)) {
    // The list stays as it was, but its index is made here all the same (the first run after
    // an upgrade, say), so that the hosts map it instead of each parsing the data file.
    RefreshListIndex(result.path);
    return false;
  }
  std::string why;
  if (save.Write(result.path, record, &why)) return true;
  SaveFailed(result, why);
  return false;
}

}  // namespace

std::vector<ListUpdateResult> RunUpdate(const std::string& data_folder,
                                        std::optional<std::chrono::seconds> timeout_when_unset) {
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
      const ServiceAddress service = ServiceHost();
      ExchangeOptions options;
      options.ca_file = CaFileSetting();
      std::optional<std::chrono::seconds> timeout;
      std::string timeout_problem;
      const bool timeout_read = UpdateTimeoutSetting(timeout_when_unset, &timeout, &timeout_problem);
      options.timeout = timeout;
      ListSave saves[kListCount];
      bool saving[kListCount] = {};
      for (size_t i = 0; i < kListCount; ++i) {
        if (!timeout_read) {
          results[i].reason = timeout_problem;
          continue;
        }
        try {
          saving[i] = UpdateList(api_key, key_problem, service, options, results[i], saves[i]);
        } catch (...) {
          results[i].reason = "out of memory";
        }
      }
      for (size_t i = 0; i < kListCount; ++i) {
        if (!saving[i]) continue;
        std::string why;
        results[i].updated = saves[i].Finish(&why);
        try {
          if (!results[i].updated) SaveFailed(results[i], why);
        } catch (...) {
          results[i].reason = "out of memory";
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
