#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    return std::string(runtime) + "/" + program_name + ".lock";
  }
  const char* temp = std::getenv("TMPDIR");
  std::string folder = temp != nullptr && *temp != '\0' ? temp : "/tmp";
  return folder + "/" + program_name + "-" + std::to_string(getuid()) + ".lock";
}
