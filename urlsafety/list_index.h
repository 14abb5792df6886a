// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "hash_list.h"
#include "list_file.h"

/// The index beside a data file: NAME.idx for NAME.dat (any other path gets ".idx" added).
std::string ListIndexPath(const std::string& data_path);

/// Format versions of the list index: a reader uses only an index of its own version.
constexpr uint32_t kListIndexVersion = 1;

/// Writes the index of the record, made from the data file whose status is made_from (its
/// size, last-write time to the nanosecond and inode name it), through index_path + ".tmp"
/// (SaveTemporary: no link followed, another user's file never written, saves take turns),
/// flushed to disk and renamed over index_path. Writes the record's keys and bucket index as
/// they are in memory, in a few large writes. On failure *reason, when given, says why.
/// May throw std::bad_alloc.
bool SaveListIndex(const std::string& index_path, const HashData2& record,
                   const struct stat& made_from, std::string* reason);
/// The first step of SaveListIndex: takes the temporary (*temporary) and writes the index into
/// it, its writeback started, but neither flushed nor renamed. May throw std::bad_alloc.
bool WriteListIndex(const std::string& index_path, const HashData2& record,
                    const struct stat& made_from, SaveTemporary* temporary, std::string* reason);

enum class ListIndexLoad {
  kMapped,     ///< the record now reads the index's mapping
  kAbsent,     ///< there is no index
  kUntrusted,  ///< a link, not a regular file, writable by others, or someone else's: ignored
  kStale,      ///< made from another data file than the one described
  kDamaged,    ///< cut short, of another version or layout, or failing its checksum
};

/// Maps the index at index_path read-only into *record, when it is trusted and was made from
/// the data file whose status is data (size, last-write time to the nanosecond, inode). Trusted
/// means: a regular file reached without a link, with one name, not writable by group or
/// others, owned by the running user or by the data file's owner. *record changes only on
/// kMapped; it then holds the mapping until its set is replaced or changed. Never throws
/// anything but std::bad_alloc.
ListIndexLoad MapListIndex(const std::string& index_path, const struct stat& data,
                           HashData2* record);

/// Makes the index of the data file at data_path again when it is missing, stale or damaged
/// and the running user owns the data file (an index that is not trusted is left alone).
/// Whether a current index is in place afterwards. Never throws.
bool RefreshListIndex(const std::string& data_path);
