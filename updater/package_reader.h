// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "install_file_system.h"

/// File attribute bits of an entry, as the archive's DOS-style attributes name them.
enum PackageAttribute : uint32_t {
  kAttributeReadOnly = 0x01,
  kAttributeHidden = 0x02,
  kAttributeSystem = 0x04,
  kAttributeDirectory = 0x10,
  kAttributeArchive = 0x20,
};

/// One entry of a package, as PackageReader::DescribeEntry gives it.
struct PackageEntry {
  /// Position in the archive from 0; the pseudo-entry -1 holds the number of entries here.
  int32_t index = 0;
  /// Cleaned relative name, "/" between folders.
  std::string name;
  uint32_t attributes = 0;
  /// Permission bits the written file or folder gets: group and other never write, a folder's
  /// owner may always enter and write it, setuid, setgid and sticky are dropped.
  uint32_t mode = 0;
  /// Seconds since 1970-01-01 UTC.
  int64_t access_time = 0;
  int64_t creation_time = 0;
  int64_t modification_time = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  bool encrypted = false;
  /// Stored by a Unix host as a symbolic link: its data is the link's target.
  bool symbolic_link = false;
  /// The compression method (0 stored, 8 deflate, 12 bzip2 are decoded).
  uint16_t method = 0;
  /// The CRC-32 of the data, which every extraction checks.
  uint32_t crc = 0;
  /// The Unix type and permission bits as stored; 0 when the entry holds none (a DOS-style
  /// host, or a Unix-style host that recorded no mode, as Java's writers do).
  uint32_t stored_mode = 0;
  /// Its sizes or offset needed a ZIP64 block.
  bool zip64 = false;
};

enum class ExtractResult {
  kOk,
  kBadIndex,
  kEntryNotReadable,
  kTargetNotCreatable,
  kWriteFailed,
  kEncryptedEntry,
  kInflateFailed,
  kChecksumMismatch,
  kSymbolicLink,
  kUnsupportedMethod,
  kSizeMismatch,
};

const char* DescribeExtractResult(ExtractResult result);

/// The compression methods the reader decodes: stored, deflate and bzip2.
bool IsDecodableMethod(uint16_t method);
/// "stored", "deflate", "Deflate64", ... or "method N".
std::string DescribeMethod(uint16_t method);

/// Cleans a stored entry name so that it is relative and never climbs above the base folder:
/// drops drive prefixes, leading separators and everything up to a "/../" step ("\" and "/"
/// both separate), then writes every separator as "/".
std::string CleanEntryName(const std::string& stored_name);

/// Whether a symbolic link at name (relative to the base folder, "/" between folders) whose
/// target is target stays inside the base folder, resolved from the link's own folder: the
/// target is relative, and its ".." steps all come first and climb no higher than the link's
/// folder. (A ".." after a step that may itself be a link could land anywhere.)
bool LinkTargetStaysInside(const std::string& name, const std::string& target);

/// Creates what is missing of the relative folder (separated by "/") under base, which ends
/// with "/" (empty: relative is used as it is). Results of the creations are not looked at: a
/// folder that could not be made shows up when its files are created.
void EnsureFolder(const std::string& base, const std::string& relative);

/// Reads a ZIP package and writes its entries under a base folder. Entries are best visited in
/// archive order. Two buffers of 64 KiB (packed and unpacked data) are taken at the first
/// extraction.
class PackageFileCache;
struct DosTimeMemo;

class PackageReader {
 public:
  PackageReader();
  ~PackageReader();
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  /// Opens the archive at path. False when it cannot be opened or is not a readable archive,
  /// with the reason in open_error(). An archive may begin after a prefix and have bytes after
  /// its end record; its central directory must hold exactly the entries that the end record
  /// (or its ZIP64 end record) announces and end where that record says.
  bool Open(const std::string& path);
  /// Reads the archive from file, which stays the caller's to close after Close().
  bool Open(FILE* file);
  void Close();
  const std::string& open_error() const { return open_error_; }

  /// Copies folder as the base for extractions, adding "/" unless it ends with one (an empty
  /// folder stands for the current one).
  void SetBaseFolder(const std::string& folder);
  const std::string& base_folder() const { return base_folder_; }

  /// Describes entry index, or with -1 the pseudo-entry that counts the entries. False for a
  /// bad index or an entry whose headers cannot be read.
  bool DescribeEntry(int32_t index, PackageEntry* entry);

  /// Writes entry index to name under the base folder (a name beginning with "/" is used as
  /// it is). A file is written beside its target and renamed over it only once its data and
  /// checksum are whole, so a failure leaves an existing target as it was. A symbolic link is
  /// made only at a free relative name and only when its target stays inside the base folder
  /// (LinkTargetStaysInside); else kSymbolicLink.
  ExtractResult ExtractEntry(int32_t index, const std::string& name);
  /// The same, with the permission bits the file gets instead of the entry's own.
  ExtractResult ExtractEntry(int32_t index, const std::string& name, uint32_t mode);

  /// Decodes entry index without writing it anywhere and checks its size and CRC-32, as an
  /// extraction would. head (may be null) receives the first bytes of its data (at most 4).
  ExtractResult CheckEntryData(int32_t index, std::string* head = nullptr);

  /// The target of the symbolic link entry index (checked like any entry's data).
  ExtractResult ReadLinkTarget(int32_t index, std::string* target);

  /// With true, the writing of each file's data to disk starts as soon as the file is written
  /// (without waiting for it), so that a later sync of the whole file system finds little left.
  void set_start_writeback(bool start) { start_writeback_ = start; }

  /// With true, the base folder is the caller's own new folder: the caller has made every
  /// folder an extraction writes into, and no name an extraction writes is there yet. Folders
  /// are then not looked at again for each entry, and each file is created at its name (never
  /// over anything, never through a link) instead of beside it and renamed.
  void set_fresh_folder(bool fresh) { fresh_folder_ = fresh; }

  /// The file system that extractions write through (the real one unless set).
  void set_file_system(InstallFileSystem* fs) { fs_ = fs; }

 private:
  bool OpenArchive(FILE* file, bool owned);
  void CloseEntryData();
  /// Moves the archive to entry index (0 <= index < entry_count_).
  bool MoveToEntry(int32_t index);
  /// Describes the entry the archive stands on, except its index.
  bool ReadCurrentEntry(PackageEntry* described);
  /// Reads the local extra field of the entry the archive stands on.
  bool ReadLocalExtraField(std::string* extra);
  ExtractResult WriteEntryData(const PackageEntry& entry, const std::string& target);
  /// Decodes the data of entry, on which the archive stands, into sink (false: a write
  /// failed), checking that it is exactly the size and CRC-32 the entry announces. No more
  /// than the announced size ever reaches sink.
  ExtractResult DecodeEntryData(const PackageEntry& entry,
                                const std::function<bool(const char*, size_t)>& sink);

  void* archive_ = nullptr;  // unzFile
  FILE* file_ = nullptr;
  std::unique_ptr<PackageFileCache> cache_;
  std::unique_ptr<DosTimeMemo> dos_time_memo_;
  bool file_owned_ = false;
  bool open_ = false;
  int32_t entry_count_ = 0;
  int32_t position_ = -1;  // entry the archive stands on, -1 before the first
  bool entry_data_open_ = false;
  std::string base_folder_;
  std::string open_error_;
  PackageEntry cached_entry_;
  int32_t cached_index_ = -1;
  bool cache_valid_ = false;
  bool start_writeback_ = false;
  bool fresh_folder_ = false;
  InstallFileSystem* fs_ = &RealInstallFileSystem();
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<char[]> input_;
  std::unique_ptr<char[]> central_extra_;
};
