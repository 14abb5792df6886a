#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "test_hooks.h"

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
  int result;
  do {
    result = flock(fd_, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    state_ = State::kHeld;
  } else {
    state_ = errno == EWOULDBLOCK ? State::kHeldElsewhere : State::kUnavailable;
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
