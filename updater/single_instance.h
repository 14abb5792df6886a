// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

/// Keeps the program to one running process per user: an exclusive advisory lock on a file
/// named after the program, held until the object (or the process) ends; the kernel drops it
/// on a crash too.
class SingleInstanceLock {
 public:
  enum class State {
    kHeld,           ///< this process holds the lock
    kHeldElsewhere,  ///< another process holds it
    kUnavailable,    ///< the lock file could not be opened or locked; the caller goes on
  };

  /// Tries to take the lock for program_name without waiting.
  explicit SingleInstanceLock(const std::string& program_name);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  State state() const { return state_; }

  /// The lock file of program_name for the effective user, the same for every run of that user
  /// whatever its environment: LockFilePathIn(program_name, "/run/user/<user id>").
  /// A test build may name another folder (TestLockFolder in test_hooks.h).
  static std::string LockFilePath(const std::string& program_name);

  /// runtime_folder + "/<name>.lock" when runtime_folder is a folder of the effective user (not
  /// a link), else "/tmp/<name>-<user id>.lock".
  static std::string LockFilePathIn(const std::string& program_name,
                                    const std::string& runtime_folder);

 private:
  int fd_ = -1;
  State state_ = State::kUnavailable;
};

/// The lock of an installation folder, which every run that may write there (recovery,
/// installation, download, hand-over) must hold: "PelmoUpdate.lock" inside the folder, which
/// only the folder's owner can make, opened without following a link, and taken only when it
/// is the owner's own regular file. Nobody else can therefore switch it off by making the file
/// first, nor hold it. The file is removed when the lock is given up.
class InstallationLock {
 public:
  /// Tries to take the lock of folder (ending with "/") without waiting; lock_path is the
  /// file's path (InstallationPaths::lock). The running user must own folder.
  InstallationLock(const std::string& folder, const std::string& lock_path);
  ~InstallationLock();
  InstallationLock(const InstallationLock&) = delete;
  InstallationLock& operator=(const InstallationLock&) = delete;

  SingleInstanceLock::State state() const { return state_; }
  /// Why the lock is unavailable (empty when held or held elsewhere).
  const std::string& problem() const { return problem_; }

 private:
  std::string path_;
  int fd_ = -1;
  SingleInstanceLock::State state_ = SingleInstanceLock::State::kUnavailable;
  std::string problem_;
};
