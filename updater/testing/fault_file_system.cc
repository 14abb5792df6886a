// SPDX-License-Identifier: Apache-2.0
#include "fault_file_system.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "temp_folder.h"

namespace {

// Passes file system calls on to the real implementation after a common check, Before, which
// counts them and may fail them or stop the run. Beside the real tree it keeps a model, a map from
// inode number to mode, data and entries, which the sync calls update. A simulated power cut
// empties the root, rebuilds it from the model and then takes the model anew. Because inode
// numbers are the keys, inodes about to lose a name are held open, so that their numbers are not
// given to new files while the model still uses them.
std::string ReadAllFrom(int fd) {
  std::string bytes;
  char buffer[16384];
  off_t offset = 0;
  for (;;) {
    ssize_t got = pread(fd, buffer, sizeof(buffer), offset);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return bytes;
}

std::string ReadPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string bytes = ReadAllFrom(fd);
  close(fd);
  return bytes;
}

std::string LinkTarget(const std::string& path) {
  char target[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned size.
  const ssize_t size = readlink(path.c_str(), target, sizeof(target));
  return size < 0 ? std::string() : std::string(target, static_cast<size_t>(size));
}

// Returns 0 even when a removal fails, since any other value would end nftw's walk. FTW_DEPTH
// delivers a folder as FTW_DP after its contents, so rmdir finds it already emptied.
int RemoveOne(const char* path, const struct stat*, int type, struct FTW* where) {
  if (where->level == 0) return 0;  // the root stays
  if (type == FTW_DP) {
    rmdir(path);
  } else {
    unlink(path);
  }
  return 0;
}

}  // namespace

FaultFileSystem::FaultFileSystem(std::string root)
    : real_(RealInstallFileSystem()), root_(std::move(root)) {
  TakeDurable();
}

FaultFileSystem::~FaultFileSystem() {
  for (int fd : held_) close(fd);
  for (int fd : open_) close(fd);
}

void FaultFileSystem::FailWhere(
    std::function<bool(const std::string& call, const std::string& path)> which, int error) {
  fail_where_ = std::move(which);
  fail_where_error_ = error;
}

// The count is not reset here: at counts from the object's construction. After 5 calls, at = 7
// hits the second call still to come.
void FaultFileSystem::Arm(long at, Fault fault, int error, bool lasting) {
  at_ = at;
  fault_ = fault;
  error_ = error;
  lasting_ = lasting;
}

int FaultFileSystem::Before(const char* call, const std::string& path) {
  ++calls_;
  // Checked before the armed fault and takes precedence over it: if it matches the very call at_,
  // a kStop or kPowerCut armed there never fires, because the next call is already past at_.
  if (fail_where_ && fail_where_(call, path)) return fail_where_error_;
  if (fault_ == Fault::kNone || calls_ < at_) return 0;
  // With at_ = 3, a lasting kFail fails calls 3, 4, 5 and so on. After a kStop or kPowerCut, later
  // calls are made normally, so the same object can serve a following run.
  if (calls_ > at_) return lasting_ && fault_ == Fault::kFail ? error_ : 0;
  fired_ = true;
  if (getenv("PELMO_FAULT_TRACE")) fprintf(stderr, "fault at %s %s\n", call, path.c_str());
  if (fault_ == Fault::kFail) return error_;
  // A killed process makes no further call; the kernel closes its descriptors.
  for (int fd : open_) close(fd);
  // Cleared so that the destructor does not close these numbers again after they may have been
  // given to other files.
  open_.clear();
  if (fault_ == Fault::kPowerCut) PutBackDurable();
  throw Stopped{};
}

// Must run before the real call, while path still names the old inode. O_PATH needs no read
// permission on the file, and with O_NOFOLLOW a link itself is held rather than its target. A path
// that does not exist, such as a new name for Rename, is simply passed over.
void FaultFileSystem::Hold(const std::string& path) {
  int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) held_.push_back(fd);
}

void FaultFileSystem::TakeDurable() {
  durable_.clear();
  struct stat status;
  if (lstat(root_.c_str(), &status) != 0) return;
  root_ino_ = status.st_ino;
  // Folders first by breadth, so that every inode below root gets its node.
  std::vector<std::pair<std::string, ino_t>> folders = {{root_, root_ino_}};
  durable_[root_ino_] = Node{true, status.st_mode & 07777, "", false, {}};
  for (size_t i = 0; i < folders.size(); ++i) {
    // Copied, not referenced: emplace_back below may move the vector's elements. The loop goes by
    // index for the same reason.
    const auto [path, ino] = folders[i];
    for (const std::string& name : pelmo_testing::ListFolder(path)) {
      const std::string child = path + "/" + name;
      struct stat child_status;
      if (lstat(child.c_str(), &child_status) != 0) continue;
      durable_[ino].entries[name] = child_status.st_ino;
      // Two hard links to one inode share this node, which is just filled twice with the same
      // content.
      Node& node = durable_[child_status.st_ino];
      node.folder = S_ISDIR(child_status.st_mode);
      node.link = S_ISLNK(child_status.st_mode);
      node.mode = child_status.st_mode & 07777;
      if (node.folder) {
        folders.emplace_back(child, child_status.st_ino);
      } else if (node.link) {
        node.data = LinkTarget(child);
      } else {
        node.data = ReadPath(child);
      }
    }
  }
}

// Replaces the folder's entries but leaves the nodes of known inodes alone, so unsynced data stays
// lost: a new file written but never synced comes back empty. After a move between folders,
// syncing only the new one leaves the file under both names, as the old folder's entries still
// list it.
void FaultFileSystem::TakeDurableFolder(const std::string& path, ino_t ino) {
  Node& folder = durable_[ino];
  folder.folder = true;
  folder.entries.clear();
  for (const std::string& name : pelmo_testing::ListFolder(path)) {
    struct stat status;
    if (lstat((path + "/" + name).c_str(), &status) != 0) continue;
    folder.entries[name] = status.st_ino;
    // An inode new to the model is there after a power cut, with none of its data (or
    // entries) made durable yet.
    // A link is made with its target, so that comes along with the name.
    if (durable_.count(status.st_ino) == 0) {
      Node& node = durable_[status.st_ino];
      node = Node{S_ISDIR(status.st_mode), status.st_mode & 07777, "", S_ISLNK(status.st_mode), {}};
      if (node.link) node.data = LinkTarget(path + "/" + name);
    }
  }
}

void FaultFileSystem::TakeDurableData(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return;
  // The descriptor may be open for writing only. Opening it through /proc gives a readable one for
  // the same inode, even if its name has changed since.
  const std::string reopened = "/proc/self/fd/" + std::to_string(fd);
  int readable = open(reopened.c_str(), O_RDONLY | O_CLOEXEC);
  if (readable < 0) return;
  Node& node = durable_[status.st_ino];
  node.mode = status.st_mode & 07777;
  node.data = ReadAllFrom(readable);
  close(readable);
}

void FaultFileSystem::PutBackDurable() {
  nftw(root_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  Rebuild(root_, durable_[root_ino_]);
  // The rebuilt files have inode numbers of their own, so the old model has no further use; the
  // held inodes can go and TakeDurable records the new numbers.
  for (int fd : held_) close(fd);
  held_.clear();
  TakeDurable();
}

void FaultFileSystem::Rebuild(const std::string& path, const Node& folder) {
  for (const auto& [name, ino] : folder.entries) {
    const std::string child = path + "/" + name;
    const Node& node = durable_[ino];
    if (node.link) {
      if (symlink(node.data.c_str(), child.c_str()) != 0) perror(child.c_str());
      // Skips the chmod below, which would follow the link and change its target.
      continue;
    }
    if (node.folder) {
      // Made writable for the owner first, whatever its recorded mode: a folder of mode 0555 could
      // otherwise refuse its own children. The chmod after the recursion sets the real mode,
      // unaffected by the umask.
      mkdir(child.c_str(), 0700);
      Rebuild(child, node);
    } else {
      int fd = open(child.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (write(fd, node.data.data(), node.data.size()) < 0) perror(child.c_str());
        close(fd);
      }
    }
    chmod(child.c_str(), node.mode);
  }
}

int FaultFileSystem::Lstat(const std::string& path, struct stat* status) {
  if (int error = Before("Lstat", path)) return error;
  return real_.Lstat(path, status);
}

int FaultFileSystem::MakeFolder(const std::string& path, mode_t mode) {
  if (int error = Before("MakeFolder", path)) return error;
  return real_.MakeFolder(path, mode);
}

int FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  if (int error = Before("Rename", from)) return error;
  // The inode that to names now may lose its last name. Were its number reused, TakeDurableFolder
  // would take the new file for a known one and keep the old data for it. The inode at from lives
  // on under its new name and needs no hold.
  Hold(to);
  return real_.Rename(from, to);
}

int FaultFileSystem::Unlink(const std::string& path) {
  if (int error = Before("Unlink", path)) return error;
  Hold(path);
  return real_.Unlink(path);
}

int FaultFileSystem::RemoveFolder(const std::string& path) {
  if (int error = Before("RemoveFolder", path)) return error;
  Hold(path);
  return real_.RemoveFolder(path);
}

int FaultFileSystem::MakeSymbolicLink(const std::string& target, const std::string& path) {
  if (int error = Before("MakeSymbolicLink", path)) return error;
  return real_.MakeSymbolicLink(target, path);
}

int FaultFileSystem::ListFolder(const std::string& path, std::vector<std::string>* names) {
  if (int error = Before("ListFolder", path)) return error;
  return real_.ListFolder(path, names);
}

int FaultFileSystem::ReadFile(const std::string& path, std::string* bytes) {
  if (int error = Before("ReadFile", path)) return error;
  return real_.ReadFile(path, bytes);
}

int FaultFileSystem::CreateTemporaryFile(std::string* path_template, int* fd) {
  if (int error = Before("CreateTemporaryFile", *path_template)) return error;
  int error = real_.CreateTemporaryFile(path_template, fd);
  // Recorded only on success, so that a simulated kill closes exactly the descriptors handed out
  // and not yet closed.
  if (error == 0) open_.insert(*fd);
  return error;
}

int FaultFileSystem::CreateNewFile(const std::string& path, int* fd) {
  if (int error = Before("CreateNewFile", path)) return error;
  int error = real_.CreateNewFile(path, fd);
  if (error == 0) open_.insert(*fd);
  return error;
}

int FaultFileSystem::OpenForAppend(const std::string& path, int* fd) {
  if (int error = Before("OpenForAppend", path)) return error;
  int error = real_.OpenForAppend(path, fd);
  if (error == 0) open_.insert(*fd);
  return error;
}

int FaultFileSystem::WriteFile(int fd, const char* data, size_t size) {
  // Calls on a descriptor give no path, so a FailWhere condition can pick them out by call name
  // only.
  if (int error = Before("WriteFile", "")) return error;
  return real_.WriteFile(fd, data, size);
}

int FaultFileSystem::SetFileAttributes(int fd, mode_t mode, int64_t access_time,
                                       int64_t modification_time) {
  if (int error = Before("SetFileAttributes", "")) return error;
  return real_.SetFileAttributes(fd, mode, access_time, modification_time);
}

int FaultFileSystem::StartWriteback(int fd) {
  if (int error = Before("StartWriteback", "")) return error;
  return fd >= 0 ? 0 : EBADF;  // only a head start for a sync, which is modelled
}

// The syncs are modelled rather than made: what they make durable is what a power cut keeps,
// and the disk is spared thousands of real ones.
int FaultFileSystem::SyncFile(int fd) {
  if (int error = Before("SyncFile", "")) return error;
  TakeDurableData(fd);
  return 0;
}

int FaultFileSystem::CloseFile(int fd) {
  if (int error = Before("CloseFile", "")) {
    // close releases the descriptor even when it reports an error.
    close(fd);
    open_.erase(fd);
    return error;
  }
  // Forgotten before the close, whatever it returns, so that neither a simulated kill nor the
  // destructor closes a number since given to another file.
  open_.erase(fd);
  return real_.CloseFile(fd);
}

int FaultFileSystem::SyncFolder(const std::string& path) {
  if (int error = Before("SyncFolder", path)) return error;
  struct stat status;
  // Uses lstat directly rather than the Lstat method, which would count as a further call and
  // shift the position of an armed fault.
  if (lstat(path.c_str(), &status) != 0) return errno;
  TakeDurableFolder(path, status.st_ino);
  return 0;
}

int FaultFileSystem::SyncFileSystem(const std::string& path) {
  if (int error = Before("SyncFileSystem", path)) return error;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return errno;
  // Takes the whole tree under root, whichever path was given.
  TakeDurable();
  return 0;
}

int FaultFileSystem::RecordVersion(const std::string& config_path, const std::string& version) {
  if (int error = Before("RecordVersion", config_path)) return error;
  // Until the folder is synced, the model's entry still names the old inode, so a power cut in
  // between brings back the old configuration.
  Hold(config_path);
  int error = real_.RecordVersion(config_path, version);
  // The new file's data is synced before it is renamed into place; its name is not, until
  // its folder is synced.
  int fd = open(config_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (error == 0 && fd >= 0) TakeDurableData(fd);
  if (fd >= 0) close(fd);
  return error;
}
