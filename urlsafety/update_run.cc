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

/// One list's update with the key, service and options of this run.
void UpdateList(const std::string& api_key, const std::string& key_problem,
                const ServiceAddress& service, const ExchangeOptions& options,
                ListUpdateResult& result) {
  if (api_key.empty()) {  // the service refuses a request without a key: none is sent
    result.reason = key_problem.empty() ? "no API key" : key_problem;
    return;
  }
  if (!CheckListFileWritable(result.path, &result.reason)) {
    result.reason = "skipped, the data file could not be saved: " + result.reason;
    return;
  }
  HashData2 record;
  record.name = result.list->name;
  LoadListFile(result.path, record);
  if (!ExchangeUpdate(record, service, api_key, &result.reason, options)) {
    // The list stays as it was, but its index is made here all the same (the first run after
    // an upgrade, say), so that the hosts map it instead of each parsing the data file.
    RefreshListIndex(result.path);
    return;
  }
  std::string why;
  result.updated = SaveListFile(result.path, record, &why);
  if (!result.updated)
    result.reason = "the accepted answer could not be saved to " + result.path + " (" + why + ")";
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
      for (ListUpdateResult& result : results) {
        if (!timeout_read) {
          result.reason = timeout_problem;
          continue;
        }
        try {
          UpdateList(api_key, key_problem, service, options, result);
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
