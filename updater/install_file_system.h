// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

/// Every file-system call that the installation and its recovery make goes through this
/// interface, so that tests can fail, stop or cut the power at any one of them. Each call
/// returns 0 on success or the errno value of its failure; none reads errno afterwards.
class InstallFileSystem {
 public:
  virtual ~InstallFileSystem() = default;

  /// lstat: ENOENT is the only answer that means "absent".
  virtual int Lstat(const std::string& path, struct stat* status) = 0;
  virtual int MakeFolder(const std::string& path, mode_t mode) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  virtual int RemoveFolder(const std::string& path) = 0;
  /// Creates a symbolic link at path that holds target (a new name only).
  virtual int MakeSymbolicLink(const std::string& target, const std::string& path) = 0;
  /// The entries of a folder ("." and ".." left out), sorted; a listing that fails part-way
  /// is a failure.
  virtual int ListFolder(const std::string& path, std::vector<std::string>* names) = 0;
  /// The whole content of a file (never following a link).
  virtual int ReadFile(const std::string& path, std::string* bytes) = 0;

  /// Creates a new file from a mkostemp template (its "XXXXXX" replaced in place).
  virtual int CreateTemporaryFile(std::string* path_template, int* fd) = 0;
  /// Creates a new file at path for writing, private to its owner (never over an existing
  /// name, never through a link).
  virtual int CreateNewFile(const std::string& path, int* fd) = 0;
  /// Opens an existing file for appending (never following a link).
  virtual int OpenForAppend(const std::string& path, int* fd) = 0;
  /// Writes all bytes.
  virtual int WriteFile(int fd, const char* data, size_t size) = 0;
  /// Sets the permission bits and the access and modification times (seconds).
  virtual int SetFileAttributes(int fd, mode_t mode, int64_t access_time,
                                int64_t modification_time) = 0;
  /// Starts writing the file's data to the disk without waiting for it.
  virtual int StartWriteback(int fd) = 0;
  virtual int SyncFile(int fd) = 0;
  /// close; the descriptor is gone whatever it returns.
  virtual int CloseFile(int fd) = 0;

  /// Makes the entries of a folder (creations, renames, removals) durable.
  virtual int SyncFolder(const std::string& path) = 0;
  /// Makes everything written on the file system that holds path durable (syncfs).
  virtual int SyncFileSystem(const std::string& path) = 0;

  /// Records the installed version in the local configuration file (a synced replacement of
  /// the file; its folder is synced separately).
  virtual int RecordVersion(const std::string& config_path, const std::string& version) = 0;
};

/// The file system as it is.
InstallFileSystem& RealInstallFileSystem();

// Helpers over any InstallFileSystem.
/// Removes path and everything under it, never following a link. 0 once nothing stays
/// (also when nothing was there).
int RemoveTree(InstallFileSystem& fs, const std::string& path);
/// Creates what is missing of the folders on the way to relative (separated by "/", relative
/// to base, which ends with "/"). 0 once every one is a folder.
int EnsureFolders(InstallFileSystem& fs, const std::string& base, const std::string& relative);
/// The folder of path, with its trailing "/" ("./" when path holds none).
std::string FolderOfPath(const std::string& path);
