// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace vetrin_lists {

/// A file written beside its final name (NAME.tmp, always created anew: a link or another
/// user's file there is never written through) and renamed over it once whole and on disk, so a
/// reader sees the old file or the new one, never a part. Its mode is 0644 whatever the umask.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  /// Removes the temporary file unless Commit succeeded.
  ~AtomicFile();

  bool Open(const std::string& path, std::string* error);
  bool Write(std::string_view bytes, std::string* error);
  /// Writes what is buffered, syncs it, renames it over the final name and syncs the folder.
  bool Commit(std::string* error);

 private:
  bool Flush(std::string* error);

  std::string path_;
  std::string temporary_;
  std::string buffer_;
  int fd_ = -1;
};

/// An advisory lock (flock) on a file, held until destruction.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  /// Creates the file if needed and waits for the lock.
  bool Acquire(const std::string& path, bool exclusive, std::string* error);

 private:
  int fd_ = -1;
};

/// The whole content of a file; false with the reason for a file that cannot be read.
bool ReadWholeFile(const std::string& path, std::string* content, std::string* error);
/// Syncs a folder, so that renames in it are on disk.
bool SyncFolder(const std::string& path, std::string* error);
/// Creates a folder (mode 0755 whatever the umask) unless it exists as one.
bool MakeFolder(const std::string& path, std::string* error);
/// "what PATH: the system's reason" for the last failed call.
std::string SystemError(std::string_view what, const std::string& path);

}  // namespace vetrin_lists
