#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "hash_list.h"
#include "lookup_expressions.h"

/// What tells one version of a data file from another without reading it.
struct FileIdentity {
  int64_t modified_nanoseconds = 0;
  int64_t size = -1;
  uint64_t inode = 0;
  uint64_t device = 0;

  bool operator==(const FileIdentity& other) const {
    return modified_nanoseconds == other.modified_nanoseconds && size == other.size &&
           inode == other.inode && device == other.device;
  }
};

/// A list record together with its data file and the last-write time (seconds since the
/// epoch) of the file it was last completely loaded from. unused_file is the identity of the
/// last file that was damaged, not a regular file, or loaded whole without any hash text:
/// that file is not read again until its identity changes.
struct ListSlot {
  HashData2 record;
  std::string data_path;
  int64_t loaded_time = 0;
  FileIdentity unused_file;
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

/// Loads the data file into the record. A missing, unreadable, damaged, short or newer file,
/// and one that is not a regular file (never opened, so a FIFO does not block), leaves the
/// record exactly as it was. Never throws.
void LoadListFile(const std::string& path, HashData2& record);
/// Writes the record to path + ".tmp", flushes it to disk and renames it over the data file,
/// so the list always keeps a whole data file. Returns whether it did; on failure the data
/// file stays as it was (callers that have no use for the result may ignore it). Never throws.
bool SaveListFile(const std::string& path, const HashData2& record);

/// What a data file holds, as a load would find it.
struct ListFileSummary {
  bool loads = false;  ///< a load would take the file (a whole, readable regular file)
  /// The record's name and versions, when it loads; HasData() of such a record.
  std::string name;
  int32_t majorVersion = 1;
  int32_t minorVersion = -1;
  bool has_data = false;
  int64_t text_count = 0;  ///< the texts the file holds, when it loads
  std::string problem;  ///< why it would not load: missing, not a regular file, damaged...
};

/// Reads the data file through without keeping its hash texts. Never throws.
ListFileSummary InspectListFile(const std::string& path);

/// Whether SaveListFile could replace the data file at path, judged from access rights alone
/// and creating nothing: the folder must let this user make and rename files, a left-over
/// path + ".tmp" be writable, and in a folder with the sticky bit the data file be this
/// user's (or the folder). On false, *reason says why.
bool CheckListFileWritable(const std::string& path, std::string* reason);

/// Makes the user's default locale global (the classic one stays when that locale is not
/// installed), then loads the slot's data file when it exists, its last-write time is later
/// than loaded_time and it is not the slot's unused_file. The slot changes, record and time
/// together, only after a complete load. A damaged file or one that is not a regular file (a
/// FIFO, a folder, a device: never opened) becomes the unused_file. When neither the locale
/// settings of the environment nor the global locale changed since the last call, the locale
/// step costs no locale construction; an unchanged file costs one status query.
void ReloadIfNewer(ListSlot& slot);

/// Makes the user's default locale (the locale of the empty name) the global C++ and C
/// locale, unless it already is since the last call and the environment's LANG and LC_*
/// variables are unchanged. Keeps the global locale when the user's locale is not installed.
void MakeUserLocaleGlobal();

/// True when the record has data and one of the texts is in its hash set.
bool ContainsAnyHash(const HashData2& record, const std::deque<std::string>& texts);
/// True when the record has data and the text of one of the digests is in its hash set.
bool ContainsAnyDigest(const HashData2& record, const UrlDigests& digests);
/// ContainsAnyDigest(first, digests) || ContainsAnyDigest(second, digests), with the lookups
/// in both records' sets overlapping their memory reads.
bool ContainsAnyDigestInEither(const HashData2& first, const HashData2& second,
                               const UrlDigests& digests);
