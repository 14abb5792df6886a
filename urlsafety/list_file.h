#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "hash_list.h"
#include "lookup_expressions.h"

/// A list record together with its data file and the last-write time (seconds since the
/// epoch) of the file it was last completely loaded from.
struct ListSlot {
  HashData2 record;
  std::string dataPath;
  int64_t loadedTime = 0;
};

/// Highest archive version the reader accepts (what Boost 1.74's text_oarchive writes).
constexpr int kNewestArchiveVersion = 18;
/// Archive version written into the files.
constexpr int kWrittenArchiveVersion = 4;

/// Parses a whole data file. On success replaces *record and returns true; on a damaged, short
/// or newer file returns false, leaves *record unchanged and stores the reason in *error.
bool ParseListFile(std::string_view bytes, HashData2* record, std::string* error);
/// The data file bytes of the record: archive version 4, tokens separated by one space, hash
/// texts ascending, no line break at the end.
std::string FormatListFile(const HashData2& record);

/// Loads the data file into the record. A missing, unreadable, damaged, short or newer file
/// leaves the record exactly as it was. Never throws.
void LoadListFile(const std::string& path, HashData2& record);
/// Writes the record to path + ".tmp", flushes it to disk and renames it over the data file,
/// so the list always keeps a whole data file. Fails silently (leaving the data file as it
/// was). Never throws.
void SaveListFile(const std::string& path, const HashData2& record);
/// Same as SaveListFile, reporting success.
bool SaveListFileReporting(const std::string& path, const HashData2& record);

/// Makes the user's default locale global (the classic one stays when that locale is not
/// installed), then loads the slot's data file when it exists and its last-write time is later
/// than loadedTime. The slot changes, record and time together, only after a complete load.
void ReloadIfNewer(ListSlot& slot);

/// True when the record has data and one of the texts is in its hash set.
bool ContainsAnyHash(const HashData2& record, const std::deque<std::string>& texts);
/// True when the record has data and the text of one of the digests is in its hash set.
bool ContainsAnyDigest(const HashData2& record, const UrlDigests& digests);
