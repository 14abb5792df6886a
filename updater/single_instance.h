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
