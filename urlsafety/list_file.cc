// SPDX-License-Identifier: Apache-2.0
// The data file of a list: its format (a Boost.Serialization text archive), reading, writing
// and what a load or a save would find.
#include "list_file.h"

#include "list_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "write_all.h"

namespace {

constexpr std::string_view kSignature = "serialization::archive";
// A 32-hex text takes at least "32 " and its 32 bytes in a file.
constexpr size_t kSmallestHashEntry = 35;

/// Reads the tokens of a data file as Boost's text_iarchive does: white space before a number
/// is skipped; a string is its length, one separator byte, then exactly that many bytes. Reads
/// either from bytes in memory or from a file through a window of 256 KiB; a string
/// view it returns stays valid only until the next read.
class ArchiveReader {
 public:
  explicit ArchiveReader(std::string_view bytes) : window_(bytes), total_(bytes.size()) {}
  ArchiveReader(int fd, size_t file_size) : fd_(fd), total_(file_size) {}

  /// Bytes left according to the size the input had when reading began.
  size_t remaining() const {
    size_t consumed = dropped_ + position_;
    return total_ > consumed ? total_ - consumed : 0;
  }

  bool ReadInteger(int64_t min, int64_t max, int64_t* value) {
    SkipSpace();
    bool negative = false;
    if (Available(1) && (window_[position_] == '-' || window_[position_] == '+')) {
      negative = window_[position_] == '-';
      ++position_;
    }
    size_t digits = 0;
    uint64_t magnitude = 0;
    for (; Available(1) && window_[position_] >= '0' && window_[position_] <= '9';
         ++position_, ++digits) {
      if (magnitude > kLargestMagnitude / 10) return false;
      magnitude = magnitude * 10 + static_cast<uint64_t>(window_[position_] - '0');
    }
    if (digits == 0 || magnitude > kLargestMagnitude) return false;
    int64_t result = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (result < min || result > max) return false;
    *value = result;
    return true;
  }

  /// An unsigned 32-bit field (a class version, an object number, an item version) as the
  /// stream extraction that Boost uses reads it: a "-" before the digits negates the value
  /// modulo 2^32.
  bool ReadUnsigned32(int64_t* value) {
    if (!ReadInteger(-int64_t{UINT32_MAX}, UINT32_MAX, value)) return false;
    if (*value < 0) *value += int64_t{1} << 32;
    return true;
  }

  /// ReadString with a short way for the usual "32 " + 32 bytes.
  bool ReadHashText(std::string_view* text) {
    SkipSpace();
    if (Available(kSmallestHashEntry) && window_[position_] == '3' &&
        window_[position_ + 1] == '2' && window_[position_ + 2] == ' ') {
      *text = window_.substr(position_ + 3, 32);
      position_ += kSmallestHashEntry;
      return true;
    }
    return ReadString(text);
  }

  bool ReadString(std::string_view* text) {
    int64_t length;
    if (!ReadInteger(0, static_cast<int64_t>(remaining()), &length)) return false;
    if (length == 0) {
      if (Available(1)) ++position_;
      *text = std::string_view();
      return true;
    }
    if (!Available(static_cast<size_t>(length) + 1)) return false;
    ++position_;
    *text = window_.substr(position_, static_cast<size_t>(length));
    position_ += static_cast<size_t>(length);
    return true;
  }

 private:
  static constexpr size_t kWindow = 256 << 10;
  // Numbers beyond this are refused; every bound the format needs is far below it.
  static constexpr uint64_t kLargestMagnitude = uint64_t{1} << 62;

  static bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  void SkipSpace() {
    while (Available(1) && IsSpace(window_[position_])) ++position_;
  }

  /// Whether at least n unread bytes are in the window, refilling it from the file if need be.
  bool Available(size_t n) {
    while (window_.size() - position_ < n) {
      if (!Refill(n)) return false;
    }
    return true;
  }

  bool Refill(size_t n) {
    if (fd_ < 0 || endOfFile_) return false;
    const size_t keep = window_.size() - position_;
    const size_t offset =
        keep ? static_cast<size_t>(window_.data() + position_ - storage_.data()) : 0;
    if (storage_.size() < std::max(n, kWindow)) storage_.resize(std::max(n, kWindow));
    std::memmove(storage_.data(), storage_.data() + offset, keep);
    dropped_ += position_;
    position_ = 0;
    size_t filled = keep;
    while (filled < storage_.size()) {
      ssize_t got = read(fd_, storage_.data() + filled, storage_.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        endOfFile_ = true;
        break;
      }
      filled += static_cast<size_t>(got);
    }
    window_ = std::string_view(storage_.data(), filled);
    return filled > keep;
  }

  std::string_view window_;
  size_t position_ = 0;
  size_t dropped_ = 0;  // bytes before the window
  int fd_ = -1;
  size_t total_;
  bool endOfFile_ = false;
  std::string storage_;
};

bool Fail(const char** error, const char* reason) {
  if (error) *error = reason;
  return false;
}

/// Writes the archive of the record token by token through sink(std::string_view).
template <class Sink>
void WriteArchive(const HashData2& record, Sink&& sink) {
  char number[24];
  auto integer = [&](int64_t value) {
    auto result = std::to_chars(number, number + sizeof number, value);
    sink(std::string_view(number, static_cast<size_t>(result.ptr - number)));
  };
  auto text = [&](std::string_view bytes) {
    integer(static_cast<int64_t>(bytes.size()));
    sink(" ");
    sink(bytes);
  };
  text(kSignature);
  sink(" ");
  integer(kWrittenArchiveVersion);
  sink(" 0 0 ");  // tracking flag and class version of the record type
  integer(record.majorVersion);
  sink(" ");
  integer(record.minorVersion);
  sink(" ");
  text(record.name);
  sink(" 0 0 ");  // tracking flag and class version of the set type
  integer(static_cast<int64_t>(record.hashes.size()));
  sink(" 0");  // item version of the set's elements
  record.hashes.ForEach([&](std::string_view hash) {
    if (hash.size() == 32) {  // the usual text, its length written without converting it
      sink(" 32 ");
      sink(hash);
      return;
    }
    sink(" ");
    text(hash);
  });
}

/// A file descriptor, closed when the object ends unless Close() closed it before.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }
  /// Closes now; whether the close succeeded.
  bool Close() {
    const int closing = fd;
    fd = -1;
    return closing < 0 || close(closing) == 0;
  }
  int fd;
};

/// Collects bytes and writes them to a file descriptor in large pieces.
class FileWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd), buffer_(new char[kChunk]) {}

  void Append(std::string_view bytes) {
    if (bytes.size() > kChunk - used_) return AppendAfterFlush(bytes);
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  bool Flush() {
    Write(buffer_.get(), used_);
    used_ = 0;
    return ok_;
  }

 private:
  static constexpr size_t kChunk = 1 << 20;

  [[gnu::noinline]] void AppendAfterFlush(std::string_view bytes) {
    Flush();
    if (bytes.size() > kChunk) return Write(bytes.data(), bytes.size());
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
  }

  void Write(const char* data, size_t size) {
    ok_ = ok_ && WriteAll(fd_, data, size);
    if (!ok_ || size == 0) return;
    // Starts writing the piece to the disk now (a hint, which fsync does not depend on), so
    // that the fsync after the last piece waits for little more than that piece.
    sync_file_range(fd_, offset_, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    offset_ += static_cast<off_t>(size);
  }

  int fd_;
  off_t offset_ = 0;
  bool ok_ = true;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
};

/// Reads the tracking flag and class version that precede the first object of a class and,
/// when the flag is set, the object's number. *is_reference tells that the number names an
/// object read before.
bool ReadClassHeader(ArchiveReader& reader, int64_t* tracked_objects, bool* is_reference) {
  int64_t tracked, ignored;
  if (!reader.ReadInteger(0, 1, &tracked) || !reader.ReadUnsigned32(&ignored)) return false;
  *is_reference = false;
  if (tracked == 0) return true;
  int64_t object_number;
  if (!reader.ReadUnsigned32(&object_number)) return false;
  *is_reference = object_number < *tracked_objects;
  if (!*is_reference) ++*tracked_objects;
  return true;
}

/// Reads a whole archive into *record, which it replaces only on success. With text_count not
/// null the texts are only read through, not kept, and *text_count gets their number.
bool ParseArchive(ArchiveReader& reader, HashData2* record, const char** error,
                  int64_t* text_count = nullptr) {
  std::string_view signature;
  int64_t archive_version, ignored, major, minor, count;
  if (!reader.ReadString(&signature) || signature != kSignature)
    return Fail(error, "not a list data file (wrong signature)");
  if (!reader.ReadInteger(0, INT64_MAX, &archive_version)) return Fail(error, "no archive version");
  if (archive_version > kNewestArchiveVersion)
    return Fail(error, "written with a newer archive version");
  // Objects whose class header says "tracked" carry an object number, counted here as Boost
  // counts them: a number below the count refers to an object read before, and Boost then
  // reads nothing more into this one.
  int64_t tracked_objects = 0;
  bool is_reference = false;
  if (!ReadClassHeader(reader, &tracked_objects, &is_reference))
    return Fail(error, "damaged record header");
  HashData2 loaded;
  std::string_view name;
  if (!reader.ReadInteger(INT32_MIN, INT32_MAX, &major) ||
      !reader.ReadInteger(INT32_MIN, INT32_MAX, &minor) || !reader.ReadString(&name))
    return Fail(error, "damaged or cut-short record");
  loaded.majorVersion = static_cast<int32_t>(major);
  loaded.minorVersion = static_cast<int32_t>(minor);
  loaded.name = std::string(name);
  if (!ReadClassHeader(reader, &tracked_objects, &is_reference))
    return Fail(error, "damaged or cut-short hash set header");
  if (is_reference) {
    // The set refers to the record itself: Boost leaves the (fresh) set empty.
    if (text_count != nullptr) *text_count = 0;
    *record = std::move(loaded);
    return true;
  }
  if (!reader.ReadInteger(0, static_cast<int64_t>(reader.remaining()), &count))
    return Fail(error, "damaged or cut-short hash set header");
  if (archive_version > 3 && !reader.ReadUnsigned32(&ignored))
    return Fail(error, "cut short before the hash texts");
  const bool keep_texts = text_count == nullptr;
  if (keep_texts) {
    loaded.hashes.reserve(
        std::min(static_cast<size_t>(count), reader.remaining() / kSmallestHashEntry + 1));
  }
  for (int64_t i = 0; i < count; ++i) {
    std::string_view hash;
    if (!reader.ReadHashText(&hash)) return Fail(error, "damaged or cut-short hash text");
    if (keep_texts) loaded.hashes.insert(hash);
  }
  if (!keep_texts) *text_count = count;
  loaded.hashes.size();  // merges and indexes now, not at the first check
  *record = std::move(loaded);
  return true;
}

}  // namespace

ListFileLoad LoadListFileIfNewer(const std::string& path, int64_t not_after, HashData2* record,
                                 struct stat* info, const char** problem) {
  const char* ignored;
  if (problem == nullptr) problem = &ignored;
  *problem = kNotRegularFile;
  if (!S_ISREG(info->st_mode)) return ListFileLoad::kDamaged;
  if (static_cast<int64_t>(info->st_mtime) <= not_after) return ListFileLoad::kNotOpened;
  const OpenFile file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0 || fstat(file.fd, info) != 0) {
    *problem = nullptr;  // errno tells
    return ListFileLoad::kNotOpened;
  }
  if (!S_ISREG(info->st_mode)) return ListFileLoad::kDamaged;
  if (static_cast<int64_t>(info->st_mtime) <= not_after) return ListFileLoad::kNotOpened;
  ArchiveReader reader(file.fd, static_cast<size_t>(info->st_size));
  return ParseArchive(reader, record, problem) ? ListFileLoad::kLoaded : ListFileLoad::kDamaged;
}

bool ParseListFile(std::string_view bytes, HashData2* record, std::string* error) {
  ArchiveReader reader(bytes);
  const char* problem = nullptr;
  if (ParseArchive(reader, record, &problem)) return true;
  if (error) *error = problem;
  return false;
}

std::string FormatListFile(const HashData2& record) {
  std::string bytes;
  WriteArchive(record, [&bytes](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

void LoadListFile(const std::string& path, HashData2& record) {
  struct stat info;
  try {
    if (stat(path.c_str(), &info) == 0) LoadListFileIfNewer(path, INT64_MIN, &record, &info);
  } catch (const std::exception&) {
    // Out of memory: the record stays as it was.
  }
}

namespace {

/// Why the temporary that open() gave us is not one a save may write into, or nullptr when it
/// is: only a regular file of the running user with no other name, so that nothing another
/// user placed at the temporary's name (their file, a hard link to someone's file, a FIFO) is
/// ever written.
const char* ForeignTemporaryProblem(const struct stat& held) {
  if (!S_ISREG(held.st_mode)) return "it is not a regular file";
  if (held.st_uid != geteuid()) return "it belongs to another user";
  if (held.st_nlink != 1) return "it has other names";
  return nullptr;
}

/// Sets *reason when the caller asked for it; memory exhaustion leaves it as it was.
void Explain(std::string* reason, const std::string& file, const char* what,
             const char* detail) {
  if (reason == nullptr) return;
  try {
    *reason = file + ": " + what + detail;
  } catch (...) {
  }
}

}  // namespace

SaveTemporary::~SaveTemporary() {
  if (fd_ < 0) return;
  // A save that did not finish takes its part-written temporary away (on a full disk, its
  // space with it); closing gives up the lock.
  if (!committed_) unlink(temporary_.c_str());
  close(fd_);
}

bool SaveTemporary::Open(const std::string& path, std::string* reason) {
  try {
    path_ = path;
    temporary_ = path + ".tmp";
  } catch (...) {
    return false;  // memory exhausted: nothing touched
  }
  // The file is replaced by a rename, never written through; one that is a link (or a folder)
  // is left alone, since whoever made it wants the save to land elsewhere.
  struct stat data;
  if (lstat(path.c_str(), &data) == 0 && !S_ISREG(data.st_mode)) {
    Explain(reason, path, "not replaced: ", "it is not a regular file");
    return false;
  }
  // No link is followed and nothing waits for a FIFO's reader: a temporary that is not a
  // regular file of this user is never written into.
  OpenFile file(
      open(temporary_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (file.fd < 0) {
    Explain(reason, temporary_, "cannot be opened: ", std::strerror(errno));
    return false;
  }
  // Every save of this file, in any process, writes through this one temporary: a save holds it
  // locked from before it empties it until it has renamed it into place, and one that finds it
  // locked gives way (the other save leaves a whole file). The lock must be on the temporary
  // still: a save that ended meanwhile has renamed it into place.
  struct stat held, named;
  if (fstat(file.fd, &held) != 0) {
    Explain(reason, temporary_, "cannot be examined: ", std::strerror(errno));
    return false;
  }
  if (const char* problem = ForeignTemporaryProblem(held)) {
    Explain(reason, temporary_, "not written: ", problem);
    return false;
  }
  if (flock(file.fd, LOCK_EX | LOCK_NB) != 0 || lstat(temporary_.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    Explain(reason, temporary_, "in use: ", "another save of this file is under way");
    return false;
  }
  if (ftruncate(file.fd, 0) != 0) {
    Explain(reason, temporary_, "cannot be emptied: ", std::strerror(errno));
    unlink(temporary_.c_str());
    return false;
  }
  fd_ = file.fd;
  file.fd = -1;
  return true;
}

bool SaveTemporary::Sync(std::string* reason) {
  if (fsync(fd_) == 0) return true;
  Explain(reason, temporary_, "writing failed: ", std::strerror(errno));
  return false;
}

bool SaveTemporary::Commit(std::string* reason) {
  // The rename replaces the old file in one step, so there is always a whole file; it comes
  // before the close, which gives up the lock.
  committed_ = std::rename(temporary_.c_str(), path_.c_str()) == 0;
  if (!committed_) Explain(reason, temporary_, "renaming failed: ", std::strerror(errno));
  return committed_;
}

bool ListSave::Write(const std::string& path, const HashData2& record, std::string* reason) {
  if (!data_.Open(path, reason)) return false;
  try {
    FileWriter writer(data_.fd());
    WriteArchive(record, [&writer](std::string_view piece) { writer.Append(piece); });
    if (!writer.Flush()) {
      Explain(reason, path + ".tmp", "writing failed: ", std::strerror(errno));
      return false;
    }
    // The index names the data file by what its temporary is now (the rename keeps size, time
    // and inode), and goes into place first: a reader that meets the new index beside the old
    // data file sees that they disagree.
    struct stat written;
    if (fstat(data_.fd(), &written) != 0) {
      Explain(reason, path + ".tmp", "cannot be examined: ", std::strerror(errno));
      return false;
    }
    return WriteListIndex(ListIndexPath(path), record, written, &index_, reason);
  } catch (...) {
    // Memory exhausted while writing: the files stay as they were.
    return false;
  }
}

bool ListSave::Finish(std::string* reason) {
  // Each file is whole on the disk before its rename; the data file's pieces went to the disk
  // while the index was written.
  return index_.Sync(reason) && index_.Commit(reason) && data_.Sync(reason) && data_.Commit(reason);
}

bool SaveListFile(const std::string& path, const HashData2& record, std::string* reason) {
  ListSave save;
  return save.Write(path, record, reason) && save.Finish(reason);
}

ListFileSummary InspectListFile(const std::string& path) {
  ListFileSummary summary;
  try {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      summary.problem = std::strerror(errno);
      return summary;
    }
    const OpenFile file(S_ISREG(info.st_mode)
                            ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                            : -1);
    if (S_ISREG(info.st_mode) && (file.fd < 0 || fstat(file.fd, &info) != 0)) {
      summary.problem = std::strerror(errno);
      return summary;
    }
    if (!S_ISREG(info.st_mode)) {
      summary.problem = kNotRegularFile;
      return summary;
    }
    ArchiveReader reader(file.fd, static_cast<size_t>(info.st_size));
    HashData2 record;
    int64_t count = 0;
    const char* problem = nullptr;
    if (!ParseArchive(reader, &record, &problem, &count)) {
      summary.problem = problem;
      return summary;
    }
    summary.loads = true;
    summary.name = std::move(record.name);
    summary.major_version = record.majorVersion;
    summary.minor_version = record.minorVersion;
    summary.has_data = record.HasData();
    summary.text_count = count;
  } catch (const std::exception&) {
    summary.problem = "out of memory";
  }
  return summary;
}

namespace {

/// CheckListFileWritable for one of the files a save replaces.
bool CheckReplaceable(const std::string& path, std::string* reason) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  auto refuse = [&](const std::string& what, int error) {
    *reason = what + ": " + std::strerror(error);
    return false;
  };
  // The save makes NAME.dat.tmp in the folder and renames it over NAME.dat.
  if (access(folder.c_str(), W_OK | X_OK) != 0) return refuse("cannot write in " + folder, errno);
  const std::string temporary = path + ".tmp";
  struct stat info;
  // A left-over temporary is taken over only when it is this user's own regular file (see
  // SaveListFile); anything else there, another user's file or a link, makes the save fail.
  if (lstat(temporary.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return refuse("cannot write " + temporary, EISDIR);
    if (S_ISLNK(info.st_mode)) return refuse("will not write through the link " + temporary, ELOOP);
    if (const char* problem = ForeignTemporaryProblem(info)) {
      *reason = "will not write " + temporary + ": " + problem;
      return false;
    }
    if (access(temporary.c_str(), W_OK) != 0) return refuse("cannot write " + temporary, errno);
  }
  struct stat folder_info;
  if (lstat(path.c_str(), &info) != 0 || stat(folder.c_str(), &folder_info) != 0) return true;
  if (S_ISDIR(info.st_mode)) return refuse("cannot replace " + path, EISDIR);
  if (!S_ISREG(info.st_mode)) {
    *reason = "will not replace " + path + ": it is not a regular file";
    return false;
  }
  // In a folder with the sticky bit only the owner of a file, or of the folder, may rename over
  // it (root aside).
  const uid_t user = geteuid();
  if ((folder_info.st_mode & S_ISVTX) != 0 && user != 0 && info.st_uid != user &&
      folder_info.st_uid != user)
    return refuse("cannot replace " + path, EPERM);
  return true;
}

}  // namespace

bool CheckListFileWritable(const std::string& path, std::string* reason) {
  // A save replaces the index, then the data file, both the same way.
  return CheckReplaceable(ListIndexPath(path), reason) && CheckReplaceable(path, reason);
}
