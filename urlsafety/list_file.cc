#include "list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <locale>
#include <utility>

namespace {

constexpr std::string_view kSignature = "serialization::archive";
// A 32-hex text takes at least "32 " and its 32 bytes in a file.
constexpr size_t kSmallestHashEntry = 35;

/// Reads the tokens of a data file as Boost's text_iarchive does: white space before a number
/// is skipped; a string is its length, one separator byte, then exactly that many bytes.
class ArchiveReader {
 public:
  explicit ArchiveReader(std::string_view bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - position_; }

  bool ReadInteger(int64_t min, int64_t max, int64_t* value) {
    while (position_ < bytes_.size() && IsSpace(bytes_[position_])) ++position_;
    bool negative = false;
    if (position_ < bytes_.size() && (bytes_[position_] == '-' || bytes_[position_] == '+')) {
      negative = bytes_[position_] == '-';
      ++position_;
    }
    size_t digits = 0;
    uint64_t magnitude = 0;
    for (; position_ < bytes_.size() && bytes_[position_] >= '0' && bytes_[position_] <= '9';
         ++position_, ++digits) {
      if (magnitude > (uint64_t{1} << 62)) return false;
      magnitude = magnitude * 10 + static_cast<uint64_t>(bytes_[position_] - '0');
    }
    if (digits == 0 || magnitude > (uint64_t{1} << 62)) return false;
    int64_t result = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (result < min || result > max) return false;
    *value = result;
    return true;
  }

  bool ReadString(std::string_view* text) {
    int64_t length;
    if (!ReadInteger(0, static_cast<int64_t>(remaining()), &length)) return false;
    if (length == 0) {
      if (position_ < bytes_.size()) ++position_;
      *text = std::string_view();
      return true;
    }
    if (remaining() < static_cast<size_t>(length) + 1) return false;
    ++position_;
    *text = bytes_.substr(position_, static_cast<size_t>(length));
    position_ += static_cast<size_t>(length);
    return true;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  std::string_view bytes_;
  size_t position_ = 0;
};

bool Fail(std::string* error, const char* reason) {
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
    sink(" ");
    text(hash);
  });
}

/// Collects bytes and writes them to a file descriptor in large pieces.
class FileWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) { buffer_.reserve(kChunk); }

  void Append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kChunk) Flush();
    buffer_.append(bytes);
  }

  bool Flush() {
    size_t written = 0;
    while (ok_ && written < buffer_.size()) {
      ssize_t n = write(fd_, buffer_.data() + written, buffer_.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ok_ = false;
      else
        written += static_cast<size_t>(n);
    }
    buffer_.clear();
    return ok_;
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  int fd_;
  bool ok_ = true;
  std::string buffer_;
};

/// Reads the whole regular file at path. When mtime is given, stores its last-write time.
bool ReadWholeFile(const std::string& path, std::string* bytes, int64_t* mtime) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) {
    if (mtime) *mtime = static_cast<int64_t>(info.st_mtime);
    bytes->clear();
    bytes->reserve(static_cast<size_t>(info.st_size) + 1);
    char chunk[1 << 16];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      bytes->append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return ok;
}

}  // namespace

bool ParseListFile(std::string_view bytes, HashData2* record, std::string* error) {
  ArchiveReader reader(bytes);
  std::string_view signature;
  int64_t archiveVersion, ignored, major, minor, count;
  if (!reader.ReadString(&signature) || signature != kSignature)
    return Fail(error, "not a list data file (wrong signature)");
  if (!reader.ReadInteger(0, INT64_MAX, &archiveVersion)) return Fail(error, "no archive version");
  if (archiveVersion > kNewestArchiveVersion)
    return Fail(error, "written with a newer archive version");
  if (!reader.ReadInteger(0, 1, &ignored) || !reader.ReadInteger(0, UINT32_MAX, &ignored))
    return Fail(error, "damaged record header");
  HashData2 loaded;
  std::string_view name;
  if (!reader.ReadInteger(INT32_MIN, INT32_MAX, &major) ||
      !reader.ReadInteger(INT32_MIN, INT32_MAX, &minor) || !reader.ReadString(&name))
    return Fail(error, "damaged or cut-short record");
  loaded.majorVersion = static_cast<int32_t>(major);
  loaded.minorVersion = static_cast<int32_t>(minor);
  loaded.name = std::string(name);
  if (!reader.ReadInteger(0, 1, &ignored) || !reader.ReadInteger(0, UINT32_MAX, &ignored) ||
      !reader.ReadInteger(0, static_cast<int64_t>(reader.remaining()), &count))
    return Fail(error, "damaged or cut-short hash set header");
  if (archiveVersion > 3 && !reader.ReadInteger(0, UINT32_MAX, &ignored))
    return Fail(error, "cut short before the hash texts");
  loaded.hashes.reserve(
      std::min(static_cast<size_t>(count), reader.remaining() / kSmallestHashEntry + 1));
  for (int64_t i = 0; i < count; ++i) {
    std::string_view hash;
    if (!reader.ReadString(&hash)) return Fail(error, "damaged or cut-short hash text");
    loaded.hashes.insert(hash);
  }
  loaded.hashes.size();  // merges and indexes now, not at the first check
  *record = std::move(loaded);
  return true;
}

std::string FormatListFile(const HashData2& record) {
  std::string bytes;
  WriteArchive(record, [&bytes](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

void LoadListFile(const std::string& path, HashData2& record) {
  try {
    std::string bytes;
    if (!ReadWholeFile(path, &bytes, nullptr)) return;
    ParseListFile(bytes, &record, nullptr);
  } catch (...) {
    // Out of memory: the record stays as it was.
  }
}

bool SaveListFileReporting(const std::string& path, const HashData2& record) {
  try {
    std::string temporary = path + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok;
    try {
      FileWriter writer(fd);
      WriteArchive(record, [&writer](std::string_view piece) { writer.Append(piece); });
      ok = writer.Flush() && fsync(fd) == 0;
    } catch (...) {
      ok = false;
    }
    ok = close(fd) == 0 && ok;
    // The rename replaces the old file in one step, so the list is never without a whole file.
    return ok && std::rename(temporary.c_str(), path.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

void SaveListFile(const std::string& path, const HashData2& record) {
  SaveListFileReporting(path, record);
}

void ReloadIfNewer(ListSlot& slot) {
  try {
    std::locale::global(std::locale(""));
  } catch (const std::exception&) {
    // The user's locale is not installed: the global locale stays as it is.
  }
  try {
    int64_t mtime = 0;
    std::string bytes;
    struct stat info;
    if (stat(slot.dataPath.c_str(), &info) != 0) return;
    if (static_cast<int64_t>(info.st_mtime) <= slot.loadedTime) return;
    if (!ReadWholeFile(slot.dataPath, &bytes, &mtime)) return;
    if (mtime <= slot.loadedTime) return;
    HashData2 loaded;
    if (!ParseListFile(bytes, &loaded, nullptr)) return;
    bytes = std::string();
    slot.record = std::move(loaded);
    slot.loadedTime = mtime;
  } catch (...) {
    // Out of memory: the slot stays as it was.
  }
}

bool ContainsAnyHash(const HashData2& record, const std::deque<std::string>& texts) {
  if (record.minorVersion == -1) return false;
  for (const std::string& text : texts) {
    if (record.hashes.contains(text)) return true;
  }
  return false;
}
