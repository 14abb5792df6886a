// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "list_table.h"

/// How one list's update went.
struct ListUpdateResult {
  const ListInfo* list = nullptr;
  std::string path;      ///< its data file
  bool updated = false;  ///< the data file was rewritten with the service's accepted answer
  std::string reason;    ///< why not, when not updated; never holds the API key
};

/// The update run behind Vetrin_Update, over the data folder (DataFolder()): makes the folder
/// (one level; failures ignored), then for each list of kLists in order: when its data file
/// could not be replaced (CheckListFileWritable) the list is skipped without a request; else
/// its data file is loaded into a private record (through its index when that is trusted and
/// made from this data file; a fresh record, which asks for the whole list, when there is none),
/// one exchange runs with the service, and an accepted answer is written into the list's
/// temporaries (ListSave::Write). The saves are finished (flushed and renamed into place) once
/// every list's exchange has run, so that one list's disk writes overlap the next exchange.
/// Each list's outcome also goes to the diagnostic log. Each exchange has the deadline of
/// UpdateTimeoutSetting, with `timeout_when_unset` when neither the environment nor the build
/// sets one; a setting that cannot be read fails every list before its request. Never throws.
std::vector<ListUpdateResult> RunUpdate(
    const std::string& data_folder,
    std::optional<std::chrono::seconds> timeout_when_unset = std::nullopt);
