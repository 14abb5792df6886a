// SPDX-License-Identifier: Apache-2.0
#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_hooks.h"

namespace {

/// An exclusive flock without waiting: 0, or the errno of the failure (EWOULDBLOCK: another
/// process holds it).
int TryLock(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(const std::string& program_name) {
  // Close-on-exec: programs the updater starts must not inherit the lock. No symlink is
  // followed, since the fallback folder is shared with other users.
  fd_ = open(LockFilePath(program_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  // A file that another user placed there first is not our lock: whoever holds it could keep
  // the updater from ever running.
  struct stat status;
  if (fstat(fd_, &status) != 0 || status.st_uid != geteuid()) {
    close(fd_);
    fd_ = -1;
    return;
  }
  const int error = TryLock(fd_);
  if (error == 0) {
    state_ = State::kHeld;
  } else {
    state_ = error == EWOULDBLOCK ? State::kHeldElsewhere : State::kUnavailable;
    close(fd_);
    fd_ = -1;
  }
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) close(fd_);
}

std::string SingleInstanceLock::LockFilePath(const std::string& program_name) {
  const std::string test_folder = TestLockFolder();
  if (!test_folder.empty()) return test_folder + "/" + program_name + ".lock";
  // Derived from the user id alone: XDG_RUNTIME_DIR and TMPDIR differ between a desktop
  // session, a service and a remote shell of the same user, and every run must meet the same
  // lock.
  return LockFilePathIn(program_name, "/run/user/" + std::to_string(geteuid()));
}

std::string SingleInstanceLock::LockFilePathIn(const std::string& program_name,
                                               const std::string& runtime_folder) {
  struct stat status;
  if (lstat(runtime_folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
      status.st_uid == geteuid()) {
    return runtime_folder + "/" + program_name + ".lock";
  }
  return "/tmp/" + program_name + "-" + std::to_string(geteuid()) + ".lock";
}

InstallationLock::InstallationLock(const std::string& folder, const std::string& lock_path)
    : path_(lock_path) {
  if (folder.empty()) {
    problem_ = "the installation folder is unknown";
    return;
  }
  // Only the folder's owner may make files in it (a folder that others can write is not an
  // installation anyone can keep whole), so the owner alone takes this lock.
  const std::string folder_name = folder.size() > 1 && folder.back() == '/'
                                      ? folder.substr(0, folder.size() - 1)
                                      : folder;
  struct stat status;
  if (lstat(folder_name.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    problem_ = folder_name + " is not a folder";
    return;
  }
  if (status.st_uid != geteuid()) {
    problem_ = folder_name + " belongs to user " + std::to_string(status.st_uid) +
               ", not to the running user " + std::to_string(geteuid());
    return;
  }
  // The holder removes the file as it gives the lock up, so a lock taken on a file that has
  // lost its name meanwhile is no lock: open the name again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      problem_ = "cannot open " + path_ + ": " + std::strerror(errno);
      return;
    }
    struct stat held;
    if (fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != geteuid() ||
        held.st_nlink != 1) {
      problem_ = path_ + " is not a regular file of the running user";
      close(fd_);
      fd_ = -1;
      return;
    }
    if (const int error = TryLock(fd_)) {
      close(fd_);
      fd_ = -1;
      if (error == EWOULDBLOCK) {
        state_ = SingleInstanceLock::State::kHeldElsewhere;
      } else {
        problem_ = "cannot lock " + path_ + ": " + std::strerror(error);
      }
      return;
    }
    struct stat named;
    if (lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      state_ = SingleInstanceLock::State::kHeld;
      return;
    }
    close(fd_);
    fd_ = -1;
  }
  problem_ = path_ + " keeps changing";
}

InstallationLock::~InstallationLock() {
  if (fd_ < 0) return;
  // Removed while still held: whoever opened it meanwhile finds it nameless and opens anew.
  unlink(path_.c_str());
  close(fd_);
}
