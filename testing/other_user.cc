// SPDX-License-Identifier: Apache-2.0
#include "other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmo_testing {

namespace {

// Does work under another user's ids in forked children, so the test process itself keeps root.
// RunAs and LockHeldBy both fork first and call BecomeUser in the child; there setuid must come
// last, since it gives up the right to change groups. LockHeldBy uses two pipes: one reports the
// lock, the other ends the child when it closes.
bool BecomeUser(const OtherUser& user) {
  return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
}

}  // namespace

std::optional<OtherUser> FindOtherUser(std::string* why_not) {
  if (geteuid() != 0) {
    *why_not = "acting as a second user needs root";
    return std::nullopt;
  }
  const passwd* entry = getpwnam("nobody");
  if (entry == nullptr || entry->pw_uid == 0) {
    *why_not = "the machine has no user nobody";
    return std::nullopt;
  }
  return OtherUser{entry->pw_uid, entry->pw_gid};
}

bool RunAs(const OtherUser& user, const std::function<bool()>& action) {
  const pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers that the child inherited from the test.
  if (pid == 0) _exit(BecomeUser(user) && action() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

LockHeldBy::LockHeldBy(const OtherUser& user, const std::string& path) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // If the child kept this copy of the write end, its read loop below would never see the end of
    // the pipe.
    close(release[1]);
    const int fd = BecomeUser(user) ? open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644) : -1;
    const char taken = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
    if (write(ready[1], &taken, 1) != 1) _exit(1);
    char ignored;
    while (read(release[0], &ignored, 1) > 0) {
    }
    _exit(0);
  }
  // With this end closed, the read below returns 0 instead of blocking when the child dies before
  // it reports.
  close(ready[1]);
  close(release[0]);
  release_fd_ = release[1];
  char taken = '0';
  held_ = pid_ > 0 && read(ready[0], &taken, 1) == 1 && taken == '1';
  close(ready[0]);
}

LockHeldBy::~LockHeldBy() {
  // This must precede waitpid: the child exits, and so drops the lock, once its read sees the pipe
  // closed.
  if (release_fd_ >= 0) close(release_fd_);
  if (pid_ > 0) {
    int status;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace pelmo_testing
