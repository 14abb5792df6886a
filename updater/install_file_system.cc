// SPDX-License-Identifier: Apache-2.0
#include "install_file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "folder_listing.h"
#include "profile.h"
#include "version.h"
#include "write_all.h"

namespace {

// Carries out the InstallFileSystem calls with Linux system calls, and adds helpers that work over
// any implementation of that interface. Each failure leaves as a return value through ErrnoOr,
// which answers EIO when errno is 0, so that a failed call never reads as success. RemoveTree and
// EnsureFolders recurse through the interface they are given, so a test's own implementation sees
// each of their steps.
int ErrnoOr(int result) {
  return result == 0 ? 0 : (errno != 0 ? errno : EIO);
}

class RealFileSystem : public InstallFileSystem {
 public:
  int Lstat(const std::string& path, struct stat* status) override {
    return ErrnoOr(lstat(path.c_str(), status));
  }
  int MakeFolder(const std::string& path, mode_t mode) override {
    return ErrnoOr(mkdir(path.c_str(), mode));
  }
  int Rename(const std::string& from, const std::string& to) override {
    return ErrnoOr(rename(from.c_str(), to.c_str()));
  }
  int Unlink(const std::string& path) override { return ErrnoOr(unlink(path.c_str())); }
  int RemoveFolder(const std::string& path) override { return ErrnoOr(rmdir(path.c_str())); }
  int MakeSymbolicLink(const std::string& target, const std::string& path) override {
    return ErrnoOr(symlink(target.c_str(), path.c_str()));
  }

  int ListFolder(const std::string& path, std::vector<std::string>* names) override {
    // ListFolderSorted returns only a bool, so errno is cleared to keep an older value from being
    // reported as this failure.
    errno = 0;
    return ListFolderSorted(path, names) ? 0 : ErrnoOr(-1);
  }

  int ReadFile(const std::string& path, std::string* bytes) override {
    // O_NOFOLLOW refuses a link only as the last part of path; links among its parent folders are
    // still followed.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoOr(-1);
    bytes->clear();
    char buffer[16384];
    int error = 0;
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error = ErrnoOr(-1);
      if (got <= 0) break;
      bytes->append(buffer, static_cast<size_t>(got));
    }
    // An earlier read error wins over one from close. On any error after the open, bytes may hold
    // just the part read so far.
    if (close(fd) != 0 && error == 0) error = ErrnoOr(-1);
    return error;
  }

  // mkostemp writes the chosen name into the string's own buffer, which is how the caller learns
  // it.
  int CreateTemporaryFile(std::string* path_template, int* fd) override {
    *fd = mkostemp(path_template->data(), O_CLOEXEC);
    return *fd < 0 ? ErrnoOr(-1) : 0;
  }
  int CreateNewFile(const std::string& path, int* fd) override {
    *fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return *fd < 0 ? ErrnoOr(-1) : 0;
  }
  int OpenForAppend(const std::string& path, int* fd) override {
    *fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    return *fd < 0 ? ErrnoOr(-1) : 0;
  }
  int WriteFile(int fd, const char* data, size_t size) override {
    errno = 0;
    return WriteAll(fd, data, size) ? 0 : ErrnoOr(-1);
  }
  int SetFileAttributes(int fd, mode_t mode, int64_t access_time,
                        int64_t modification_time) override {
    struct timespec times[2] = {{static_cast<time_t>(access_time), 0},
                                {static_cast<time_t>(modification_time), 0}};
    if (fchmod(fd, mode) != 0) return ErrnoOr(-1);
    return ErrnoOr(futimens(fd, times));
  }
  int StartWriteback(int fd) override {
    // Offset 0 with length 0 covers the file to its end. This gives no durability: a later sync is
    // still needed.
    return ErrnoOr(sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE));
  }
  int SyncFile(int fd) override { return ErrnoOr(fsync(fd)); }
  int CloseFile(int fd) override { return ErrnoOr(close(fd)); }

  int SyncFolder(const std::string& path) override { return SyncPath(path, false); }
  int SyncFileSystem(const std::string& path) override { return SyncPath(path, true); }

  int RecordVersion(const std::string& config_path, const std::string& version) override {
    errno = 0;
    return WriteProfileText(kUpdateSection, kVersionKey, version, config_path) ? 0 : ErrnoOr(-1);
  }

 private:
  // Both syncs need a descriptor, so the folder is opened just for that; O_DIRECTORY makes a path
  // to a plain file fail with ENOTDIR.
  static int SyncPath(const std::string& path, bool whole_file_system) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoOr(-1);
    int error = ErrnoOr(whole_file_system ? syncfs(fd) : fsync(fd));
    close(fd);
    return error;
  }
};

}  // namespace

InstallFileSystem& RealInstallFileSystem() {
  static RealFileSystem real;
  return real;
}

int RemoveTree(InstallFileSystem& fs, const std::string& path) {
  // Most of what is removed are files: each is unlinked straight away, and only a folder
  // (which unlink refuses with EISDIR, never removing it) is listed and emptied first.
  int error = fs.Unlink(path);
  // ENOENT counts as done, so a removal that stopped at an error part-way can simply be run again.
  if (error != EISDIR) return error == ENOENT ? 0 : error;
  std::vector<std::string> names;
  if ((error = fs.ListFolder(path, &names)) != 0) return error;
  for (const std::string& name : names) {
    if ((error = RemoveTree(fs, path + "/" + name)) != 0) return error;
  }
  error = fs.RemoveFolder(path);
  return error == ENOENT ? 0 : error;
}

// Parents come first: for "a/b" the call recurses with "a", then makes base + "a/b". The first
// error ends it, and folders already made stay.
int EnsureFolders(InstallFileSystem& fs, const std::string& base, const std::string& relative) {
  if (relative.empty()) return 0;
  size_t last = relative.find_last_of('/');
  if (last != std::string::npos && last > 0) {
    if (int error = EnsureFolders(fs, base, relative.substr(0, last))) return error;
  }
  if (last == relative.size() - 1) return 0;  // "a/b/" ends at "a/b", made above
  const std::string folder = base + relative;
  struct stat status;
  int error = fs.Lstat(folder, &status);
  // Lstat does not follow links, so even a link to a folder gives ENOTDIR here.
  if (error == 0) return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
  if (error != ENOENT) return error;
  return fs.MakeFolder(folder, 0755);
}

// "conf/app.ini" gives "conf/", "/app.ini" gives "/", and "app.ini" gives "./", so the result can
// always be opened as a folder name.
std::string FolderOfPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}
