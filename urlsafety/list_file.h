// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "hash_list.h"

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
/// so the list always keeps a whole data file; its index (ListIndexPath) is saved the same way
/// just before that rename, and a save whose index cannot be saved fails. Returns whether it did;
/// on failure the data file stays as it was and the temporary is removed (callers that have no use
/// for the result may ignore it). Saves of one list in several processes or threads take turns on
/// the temporary: one that finds another saving fails at once and changes nothing. No link is
/// followed: a data file that is not a regular file is refused, and a temporary that is not a
/// regular file of the running user (with no other name) is never written into. On failure
/// *reason, when given, says why. Never throws.
bool SaveListFile(const std::string& path, const HashData2& record,
                  std::string* reason = nullptr);

/// The temporary through which a file is saved: path + ".tmp", opened without following a
/// link or waiting for a FIFO, written only when it is a regular file of the running user with
/// no other name, and held locked (flock) from before it is emptied until it is renamed over
/// the file, so that saves of one file in several processes take turns (one that finds it
/// locked fails at once, changing nothing). Removed when the object ends before Commit.
class SaveTemporary {
 public:
  SaveTemporary() = default;
  SaveTemporary(const SaveTemporary&) = delete;
  SaveTemporary& operator=(const SaveTemporary&) = delete;
  ~SaveTemporary();

  /// Takes the temporary, locked and empty; false, with *reason when given, when the file at
  /// path is not a regular file or the temporary cannot be taken.
  bool Open(const std::string& path, std::string* reason);
  int fd() const { return fd_; }
  /// Flushes what was written to the disk.
  bool Sync(std::string* reason);
  /// Renames the temporary over the file.
  bool Commit(std::string* reason);

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

/// SaveListFile in two steps, so that a caller can do other work while the files go to the
/// disk: Write writes the record's data file and index into their temporaries (each taken as
/// SaveTemporary takes it, the disk writes started), Finish flushes the index, renames it into
/// place, then does the same for the data file. Until Finish both old files stay in place and
/// other saves of the list fail at once; an object dropped before Finish removes its
/// temporaries. On failure *reason, when given, says why. Never throws.
class ListSave {
 public:
  bool Write(const std::string& path, const HashData2& record, std::string* reason);
  bool Finish(std::string* reason);

 private:
  SaveTemporary data_;
  SaveTemporary index_;
};

/// What a data file holds, as a load would find it.
struct ListFileSummary {
  bool loads = false;  ///< a load would take the file (a whole, readable regular file)
  /// The record's name and versions, when it loads; HasData() of such a record.
  std::string name;
  int32_t major_version = 1;
  int32_t minor_version = -1;
  bool has_data = false;
  int64_t text_count = 0;  ///< the texts the file holds, when it loads
  std::string problem;  ///< why it would not load: missing, not a regular file, damaged...
};

/// Reads the data file through without keeping its hash texts. Never throws.
ListFileSummary InspectListFile(const std::string& path);

/// Whether SaveListFile could replace the data file at path, judged from access rights alone
/// and creating nothing: the folder must let this user make and rename files, a left-over
/// path + ".tmp" be this user's own regular file, the data file a regular file when it exists,
/// and in a folder with the sticky bit the data file be this user's (or the folder); the same
/// for the list's index and its temporary. On false, *reason says why.
bool CheckListFileWritable(const std::string& path, std::string* reason);

enum class ListFileLoad { kLoaded, kNotOpened, kDamaged };

/// Loads the file at path into *record when *info (its status, queried by the caller) shows a
/// regular file whose last-write time is later than not_after; *info then describes the file
/// that was read. A file that is not regular is never opened (opening a FIFO would wait for a
/// writer), nor is one swapped for a non-regular file after the query (opened without waiting,
/// then checked again): both are kDamaged, like a file that does not parse. On kDamaged,
/// *problem (when given) says why; on kNotOpened it is null when errno tells. May throw
/// std::bad_alloc.
ListFileLoad LoadListFileIfNewer(const std::string& path, int64_t not_after, HashData2* record,
                                 struct stat* info, const char** problem = nullptr);

/// Why a data file that is not a regular file counts as damaged.
inline constexpr char kNotRegularFile[] = "not a regular file";
