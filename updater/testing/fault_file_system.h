// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "install_file_system.h"

/// Test support: the real file system, with a fault at one chosen call. Calls are counted from
/// 1 as they are made:
///   kFail      the call fails with the chosen errno (with lasting, so does every call after it,
///              as on a full disk);
///   kStop      the run stops dead at the call, as a kill would stop it: the call is not made,
///              the descriptors the run opened are closed, and Stopped is thrown;
///   kPowerCut  like kStop, and what was not yet durable is lost first: the tree under root is
///              put back to its durable state, in which
///                - a file's data counts as written by its last SyncFile (or RecordVersion),
///                - a folder's entries count as made by its last SyncFolder,
///                - SyncFileSystem makes everything durable.
/// Inodes are followed as the kernel would: a file renamed to a folder that was not synced
/// stays where its old folder last said it was. The syncs themselves are only modelled, never
/// made: nothing here is meant to survive a real power cut.
class FaultFileSystem : public InstallFileSystem {
 public:
  enum class Fault { kNone, kFail, kStop, kPowerCut };
  /// Thrown at kStop and kPowerCut.
  struct Stopped {};

  /// The tree under root (which exists) is taken as durable as it stands.
  explicit FaultFileSystem(std::string root);
  ~FaultFileSystem() override;

  void Arm(long at, Fault fault, int error = EIO, bool lasting = false);
  /// Fails, with error, every call for which which(call, path) is true; call is the name of
  /// the InstallFileSystem method ("Lstat", "ReadFile"...), path its (first) path or "".
  void FailWhere(std::function<bool(const std::string& call, const std::string& path)> which,
                 int error = EIO);
  long calls() const { return calls_; }
  bool fired() const { return fired_; }

  int Lstat(const std::string& path, struct stat* status) override;
  int MakeFolder(const std::string& path, mode_t mode) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int RemoveFolder(const std::string& path) override;
  int MakeSymbolicLink(const std::string& target, const std::string& path) override;
  int ListFolder(const std::string& path, std::vector<std::string>* names) override;
  int ReadFile(const std::string& path, std::string* bytes) override;
  int CreateTemporaryFile(std::string* path_template, int* fd) override;
  int CreateNewFile(const std::string& path, int* fd) override;
  int OpenForAppend(const std::string& path, int* fd) override;
  int WriteFile(int fd, const char* data, size_t size) override;
  int SetFileAttributes(int fd, mode_t mode, int64_t access_time,
                        int64_t modification_time) override;
  int StartWriteback(int fd) override;
  int SyncFile(int fd) override;
  int CloseFile(int fd) override;
  int SyncFolder(const std::string& path) override;
  int SyncFileSystem(const std::string& path) override;
  int RecordVersion(const std::string& config_path, const std::string& version) override;

 private:
  /// What a power cut keeps of one inode.
  struct Node {
    bool folder = false;
    mode_t mode = 0;
    std::string data;  ///< a file's data, or a link's target
    bool link = false;
    std::map<std::string, ino_t> entries;
  };

  /// Counts the call; 0 to make it, else the errno it fails with. Throws Stopped.
  int Before(const char* call, const std::string& path);
  /// Keeps the inode at path from being reused while the model may still name it.
  void Hold(const std::string& path);
  void TakeDurable();
  void TakeDurableFolder(const std::string& path, ino_t ino);
  void TakeDurableData(int fd);
  void PutBackDurable();
  void Rebuild(const std::string& path, const Node& folder);

  InstallFileSystem& real_;
  const std::string root_;
  ino_t root_ino_ = 0;
  std::map<ino_t, Node> durable_;
  std::set<int> open_;
  std::vector<int> held_;
  long calls_ = 0, at_ = 0;
  Fault fault_ = Fault::kNone;
  int error_ = EIO;
  bool lasting_ = false, fired_ = false;
  std::function<bool(const std::string&, const std::string&)> fail_where_;
  int fail_where_error_ = EIO;
};
