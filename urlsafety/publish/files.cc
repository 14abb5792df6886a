// SPDX-License-Identifier: Apache-2.0
#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "write_all.h"

namespace vetrin_lists {

namespace {
// Writes, locks and reads files with POSIX calls and turns failures into messages built from
// errno. An AtomicFile is used in the order Open, Write as often as needed, Commit. Bytes gather
// in a buffer that goes to the temporary file once it holds this many, and Commit writes the rest,
// syncs and renames.
constexpr size_t kWritePiece = 1 << 20;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/name" the part before the slash is empty, which is no usable path, so the root is named
  // outright.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

// Reads errno, so it is called right after the failed call and before any close or unlink, which
// could set errno anew.
std::string SystemError(std::string_view what, const std::string& path) {
  std::string message(what);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(errno);
  return message;
}

AtomicFile::~AtomicFile() {
  // An open descriptor marks an uncommitted file. Commit sets it to -1 before closing, so nothing
  // is closed or removed twice.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temporary_.c_str());
  }
}

bool AtomicFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  temporary_ = path + ".tmp";
  // The temporary is always a new file of ours: nothing found at its name is written through.
  // One that a killed run of ours left (a regular file of this user) is removed first; anything
  // else there (a link, another user's file) makes the write fail.
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat status;
  // errno is tested before lstat can change it, and lstat looks at a link itself rather than its
  // target.
  if (fd_ < 0 && errno == EEXIST && ::lstat(temporary_.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
      *error = temporary_ + " exists and is not a file of this user: it is left alone";
      return false;
    }
    if (::unlink(temporary_.c_str()) == 0) {
      fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0644);
    }
  }
  // Readable by the web server whatever the umask: the answers are public to it.
  if (fd_ < 0 || ::fchmod(fd_, 0644) != 0) {
    *error = SystemError("cannot create", temporary_);
    return false;
  }
  buffer_.reserve(kWritePiece);
  return true;
}

bool AtomicFile::Write(std::string_view bytes, std::string* error) {
  buffer_.append(bytes);
  // Below 1 MiB nothing is written yet, so true does not mean the bytes are on disk; a write error
  // may surface only in a later Write or in Commit.
  return buffer_.size() < kWritePiece || Flush(error);
}

bool AtomicFile::Flush(std::string* error) {
  if (!WriteAll(fd_, buffer_.data(), buffer_.size())) {
    *error = SystemError("cannot write", temporary_);
    return false;
  }
  buffer_.clear();
  return true;
}

bool AtomicFile::Commit(std::string* error) {
  if (!Flush(error)) return false;
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd_) != 0) {
    *error = SystemError("cannot sync", temporary_);
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    *error = SystemError("cannot close", temporary_);
    ::unlink(temporary_.c_str());
    return false;
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    *error = SystemError("cannot rename over", path_);
    ::unlink(temporary_.c_str());
    return false;
  }
  // The new file is already in place here; a failure means only that the rename may not survive a
  // crash.
  return SyncFolder(FolderOf(path_), error);
}

FileLock::~FileLock() {
  // Closing the descriptor also releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

bool FileLock::Acquire(const std::string& path, bool exclusive, std::string* error) {
  // A link at the lock's name is not followed (it could make a file wherever it points).
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = SystemError("cannot open the lock file", path);
    return false;
  }
  // Waits as long as another holder conflicts, since LOCK_NB is not given; a signal only restarts
  // the wait.
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    *error = SystemError("cannot lock", path);
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* content, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = SystemError("cannot open", path);
    return false;
  }
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    // The size only saves reallocations. The loop reads until end of file, so a file that grows
    // meanwhile is still taken in.
    content->reserve(static_cast<size_t>(status.st_size));
  }
  content->clear();
  char piece[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = SystemError("cannot read", path);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    content->append(piece, static_cast<size_t>(got));
  }
  ::close(fd);
  return true;
}

bool SyncFolder(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    *error = SystemError("cannot sync the folder", path);
    // The message is built first, because close may change errno.
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

bool MakeFolder(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    if (::chmod(path.c_str(), 0755) == 0) return true;  // whatever the umask took away
    *error = SystemError("cannot open up the folder", path);
    return false;
  }
  struct stat status;
  // stat follows links, so a link to a folder is accepted. A folder that exists already keeps its
  // mode.
  if (errno == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return true;
  }
  *error = SystemError("cannot create the folder", path);
  return false;
}

}  // namespace vetrin_lists
