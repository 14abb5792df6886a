// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace pelmo_testing {

/// A second local user of the machine, to play someone who shares folders with the user that
/// runs the test: `nobody`. Only root can act as another user.
struct OtherUser {
  uid_t uid;
  gid_t gid;
};

/// The other user when the test runs as root; nullopt with the reason otherwise (a test then
/// skips).
std::optional<OtherUser> FindOtherUser(std::string* why_not);

/// Runs action as user in a child process (no supplementary groups); whether it returned true.
bool RunAs(const OtherUser& user, const std::function<bool()>& action);

/// A file that user holds locked (flock, exclusive) from a process of its own until the object
/// ends; the file is created (mode 0644) when missing.
class LockHeldBy {
 public:
  LockHeldBy(const OtherUser& user, const std::string& path);
  ~LockHeldBy();
  LockHeldBy(const LockHeldBy&) = delete;
  LockHeldBy& operator=(const LockHeldBy&) = delete;

  /// Whether the other user's process took the lock.
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace pelmo_testing
