// SPDX-License-Identifier: Apache-2.0
#include "package_reader.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

constexpr size_t kExtractBufferSize = 64 * 1024;
// Files smaller than this are not sent to the disk one by one as they are staged.
constexpr uint64_t kWritebackFloor = 64 * 1024;
// Longer names could not be created on this system anyway.
constexpr size_t kMaxNameBytes = PATH_MAX - 1;
constexpr uint16_t kExtendedTimestampId = 0x5455;  // "UT"
constexpr uint16_t kInfoZipUnixId = 0x5855;        // "UX", the older Info-ZIP Unix block
constexpr uint16_t kZip64Id = 0x0001;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodBzip2 = 12;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndRecordSize = 56;
constexpr size_t kCentralHeaderSize = 46;
// An end record lies within the last 64 KiB of the file, comment and trailing bytes included.
constexpr size_t kEndRecordSearch = 0xffff;

unzFile Archive(void* archive) {
  return static_cast<unzFile>(archive);
}

bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset);

}  // namespace


/// The package as minizip and the decoder read it: positioned reads (pread) of the reader's
/// own file descriptor, through two windows of kWindowSize bytes that keep what was read last,
/// so that walking the central directory and reading the local headers and data of small
/// entries, which alternate, each cost a system call per window rather than a seek and a read
/// per header. The FILE* the reader was given is never moved.
class PackageFileCache {
 public:
  static constexpr size_t kWindowSize = 64 * 1024;

  explicit PackageFileCache(int fd) : fd_(fd) {}

  /// Reads up to size bytes at offset; fewer only at the end of the file or on an error.
  size_t Read(void* buffer, size_t size, uint64_t offset) {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
      Window* window = Find(offset + done);
      if (window == nullptr) {
        // A read as large as a window gains nothing from keeping it.
        if (size - done >= kWindowSize)
          return ReadAt(fd_, out + done, size - done, offset + done) ? size : done;
        window = Fill(offset + done);
        if (window == nullptr) return done;
      }
      const size_t skip = static_cast<size_t>(offset + done - window->start);
      const size_t take = std::min(size - done, window->size - skip);
      memcpy(out + done, window->bytes.get() + skip, take);
      done += take;
    }
    return done;
  }

  int fd() const { return fd_; }

  uint64_t position = 0;  // minizip's position in the file
  bool failed = false;    // a read minizip asked for came short

 private:
  struct Window {
    uint64_t start = 0;
    size_t size = 0;
    uint64_t used = 0;
    std::unique_ptr<char[]> bytes;
  };

  Window* Find(uint64_t offset) {
    for (Window& window : windows_) {
      if (window.size > 0 && offset >= window.start && offset - window.start < window.size) {
        window.used = ++clock_;
        return &window;
      }
    }
    return nullptr;
  }

  Window* Fill(uint64_t offset) {
    Window* window = windows_[0].used <= windows_[1].used ? &windows_[0] : &windows_[1];
    if (!window->bytes) window->bytes.reset(new char[kWindowSize]);
    window->size = 0;
    for (;;) {
      ssize_t got = pread(fd_, window->bytes.get(), kWindowSize, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return nullptr;
      window->start = offset;
      window->size = static_cast<size_t>(got);
      window->used = ++clock_;
      return window;
    }
  }

  const int fd_;
  Window windows_[2];
  uint64_t clock_ = 0;
};

/// The last DOS time read as local time, and what it gave.
struct DosTimeMemo {
  bool valid = false;
  uint32_t dos_time = 0;
  int64_t time = 0;
};

namespace {

// minizip reads the package through the reader's cache; "opening" hands it back and "closing"
// leaves it to the reader.
voidpf OpenGivenFile(voidpf opaque, const void*, int) {
  return opaque;
}
uLong ReadGivenFile(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* cache = static_cast<PackageFileCache*>(stream);
  const size_t got = cache->Read(buffer, size, cache->position);
  cache->position += got;
  if (got < size) cache->failed = true;
  return static_cast<uLong>(got);
}
uLong WriteNothing(voidpf, voidpf, const void*, uLong) {
  return 0;
}
ZPOS64_T TellGivenFile(voidpf, voidpf stream) {
  return static_cast<PackageFileCache*>(stream)->position;
}
long SeekGivenFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* cache = static_cast<PackageFileCache*>(stream);
  uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
    base = cache->position;
  } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
    struct stat status;
    if (fstat(cache->fd(), &status) != 0) return -1;
    base = static_cast<uint64_t>(status.st_size);
  }
  // As lseek: a position before the start is refused, one past the end reads nothing.
  const uint64_t position = base + offset;
  if (origin != ZLIB_FILEFUNC_SEEK_SET && static_cast<int64_t>(offset) < 0 && position > base)
    return -1;
  if (static_cast<int64_t>(position) < 0) return -1;
  cache->position = position;
  return 0;
}
int KeepGivenFile(voidpf, voidpf) {
  return 0;
}
int GivenFileError(voidpf, voidpf stream) {
  return static_cast<PackageFileCache*>(stream)->failed ? 1 : 0;
}

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

size_t FirstCharacterSize(const std::string& text) {
  unsigned char lead = static_cast<unsigned char>(text[0]);
  size_t size = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  return std::min(size, text.size());
}

uint32_t Little16(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8;
}

int32_t Little32(const unsigned char* bytes) {
  return static_cast<int32_t>(Little16(bytes) | Little16(bytes + 2) << 16);
}

uint64_t Little64(const unsigned char* bytes) {
  return static_cast<uint32_t>(Little32(bytes)) |
         static_cast<uint64_t>(static_cast<uint32_t>(Little32(bytes + 4))) << 32;
}

bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

/// Checks that the central directory holds exactly the headers its end record announces (the
/// ZIP64 end record's figures where there is one) and fills exactly the space it names: an
/// archive that would be read only in part is refused as a whole. The end record is found as
/// the unpacking library finds it, the last one within the file's last 64 KiB; a prefix before
/// the archive shifts every offset alike.
bool CheckCentralDirectory(int fd, PackageFileCache* cache, std::string* error) {
  struct stat status;
  if (fstat(fd, &status) != 0) return *error = "cannot read the package", false;
  const uint64_t file_size = static_cast<uint64_t>(status.st_size);
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(file_size, kEndRecordSearch));
  std::string tail(tail_size, '\0');
  if (!ReadAt(fd, tail.data(), tail_size, file_size - tail_size))
    return *error = "cannot read the package", false;
  size_t found = tail.rfind(std::string("PK\x05\x06", 4));
  if (found == std::string::npos || found + kEndRecordSize > tail_size)
    return *error = "not a ZIP archive (no end record)", false;
  const auto* end = reinterpret_cast<const unsigned char*>(tail.data()) + found;
  const uint64_t end_position = file_size - tail_size + found;
  uint64_t disk = Little16(end + 4), directory_disk = Little16(end + 6);
  uint64_t disk_entries = Little16(end + 8), entries = Little16(end + 10);
  uint64_t directory_size = static_cast<uint32_t>(Little32(end + 12));
  uint64_t directory_offset = static_cast<uint32_t>(Little32(end + 16));
  uint64_t directory_end = end_position;  // where the central directory's records begin
  const char* announced_by = "end record";
  unsigned char locator[kZip64LocatorSize];
  if (end_position >= kZip64LocatorSize &&
      ReadAt(fd, locator, sizeof(locator), end_position - kZip64LocatorSize) &&
      memcmp(locator, "PK\x06\x07", 4) == 0) {
    const uint64_t record_position = Little64(locator + 8);
    unsigned char record[kZip64EndRecordSize];
    if (record_position > file_size - kZip64EndRecordSize ||
        !ReadAt(fd, record, sizeof(record), record_position) ||
        memcmp(record, "PK\x06\x06", 4) != 0)
      return *error = "the ZIP64 end record is missing or damaged", false;
    disk = static_cast<uint32_t>(Little32(record + 16));
    directory_disk = static_cast<uint32_t>(Little32(record + 20));
    disk_entries = Little64(record + 24);
    entries = Little64(record + 32);
    directory_size = Little64(record + 40);
    directory_offset = Little64(record + 48);
    directory_end = record_position;
    announced_by = "ZIP64 end record";
  }
  if (disk != 0 || directory_disk != 0 || disk_entries != entries)
    return *error = "an archive split over several files", false;
  if (directory_size > directory_end || directory_offset > directory_end - directory_size)
    return *error = "the central directory lies outside the file", false;
  const uint64_t prefix = directory_end - directory_size - directory_offset;
  uint64_t position = prefix + directory_offset;
  uint64_t headers = 0;
  unsigned char header[kCentralHeaderSize];
  while (position < directory_end) {
    if (directory_end - position < kCentralHeaderSize ||
        cache->Read(header, sizeof(header), position) != sizeof(header) ||
        memcmp(header, "PK\x01\x02", 4) != 0)
      break;
    position +=
        kCentralHeaderSize + Little16(header + 28) + Little16(header + 30) + Little16(header + 32);
    ++headers;
  }
  if (position != directory_end || headers != entries) {
    *error = "the central directory holds " + std::to_string(headers) +
             (position == directory_end ? "" : " readable") + " entries where the " + announced_by +
             " announces " + std::to_string(entries);
    return false;
  }
  return true;
}

/// DOS date (high half) and time (low half), read as local time.
int64_t DosTimeToUnix(uint32_t dos) {
  uint32_t date = dos >> 16;
  uint32_t time = dos & 0xffff;
  struct tm local = {};
  local.tm_year = static_cast<int>(80 + (date >> 9));
  local.tm_mon = static_cast<int>(((date >> 5) & 0xf)) - 1;
  local.tm_mday = static_cast<int>(date & 0x1f);
  local.tm_hour = static_cast<int>(time >> 11);
  local.tm_min = static_cast<int>((time >> 5) & 0x3f);
  local.tm_sec = static_cast<int>(2 * (time & 0x1f));
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

/// Takes the times of the first "UT" block of a local extra field, as far as it holds them;
/// without one, the access and modification times of the first old Info-ZIP "UX" block.
void ApplyExtendedTimestamp(const std::string& extra, PackageEntry* entry) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
  size_t position = 0;
  size_t unix_block = extra.size();  // none
  while (position + 5 <= extra.size()) {
    if (Little16(bytes + position) == kInfoZipUnixId && unix_block == extra.size() &&
        Little16(bytes + position + 2) >= 8 && position + 12 <= extra.size())
      unix_block = position;
    uint32_t id = Little16(bytes + position);
    size_t block_end = std::min(extra.size(), position + 4 + Little16(bytes + position + 2));
    if (id == kExtendedTimestampId) {
      unsigned flags = bytes[position + 4];
      size_t field = position + 5;
      int64_t* times[] = {&entry->modification_time, &entry->access_time, &entry->creation_time};
      for (int bit = 0; bit < 3; ++bit) {
        if ((flags & (1u << bit)) == 0) continue;
        if (field + 4 > block_end) break;
        *times[bit] = Little32(bytes + field);
        field += 4;
      }
      return;
    }
    position += 4 + Little16(bytes + position + 2);
  }
  if (unix_block < extra.size()) {
    entry->access_time = Little32(bytes + unix_block + 4);
    entry->modification_time = Little32(bytes + unix_block + 8);
  }
}

/// The entry's attributes and permission bits, from the host system that stored it and its
/// external attributes. A name that ends with a separator is a folder whatever its attributes
/// say: as a file it could never be written (Java's, Go's and .NET's writers mark folders so,
/// and some store a Unix mode without the folder's type bits).
void MapAttributes(const unz_file_info64& info, bool name_ends_with_separator,
                   PackageEntry* entry) {
  uint32_t external = static_cast<uint32_t>(info.external_fa);
  uint32_t host = static_cast<uint32_t>(info.version >> 8) & 0xff;
  uint32_t unix_mode = external >> 16;
  bool dos_host = host == 0 || host == 7 || host == 11 || host == 14;
  // An entry from a Unix-style host that recorded no mode at all is read by its DOS byte.
  if (dos_host || unix_mode == 0) {
    entry->stored_mode = 0;
    entry->attributes = external & (kAttributeReadOnly | kAttributeHidden | kAttributeSystem |
                                    kAttributeDirectory | kAttributeArchive);
    if (name_ends_with_separator) entry->attributes |= kAttributeDirectory;
    entry->mode = (entry->attributes & kAttributeDirectory)  ? 0755
                  : (entry->attributes & kAttributeReadOnly) ? 0444
                                                             : 0644;
  } else {
    entry->stored_mode = unix_mode;
    entry->attributes = kAttributeArchive;
    if ((unix_mode & S_IFMT) == S_IFDIR || name_ends_with_separator)
      entry->attributes |= kAttributeDirectory;
    if ((external & 0x00800000) == 0) entry->attributes |= kAttributeReadOnly;
    entry->mode =
        (entry->attributes & kAttributeDirectory) ? (unix_mode & 0755) | 0700 : unix_mode & 0755;
    entry->symbolic_link =
        (unix_mode & S_IFMT) == S_IFLNK && (entry->attributes & kAttributeDirectory) == 0;
  }
}

/// Takes the sizes that the central header marks as too large for its 32-bit fields
/// (0xffffffff) from the ZIP64 block of its extra field, in the order the format gives them.
/// (The unpacking library compares those fields with a 64-bit -1 on this platform and so
/// never reads the block.) False when the block is missing or too short; *found tells
/// whether there is one.
bool ReadZip64Sizes(const std::string& extra, uint64_t* uncompressed, uint64_t* compressed,
                    bool* found) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
  *found = false;
  for (size_t position = 0; position + 4 <= extra.size();
       position += 4 + Little16(bytes + position + 2)) {
    if (Little16(bytes + position) != kZip64Id) continue;
    *found = true;
    size_t field = position + 4;
    const size_t end = std::min(extra.size(), field + Little16(bytes + position + 2));
    for (uint64_t* size : {uncompressed, compressed}) {
      if (*size != 0xffffffffu) continue;
      if (field + 8 > end) return false;
      *size = Little64(bytes + field);
      field += 8;
    }
    return true;
  }
  return *uncompressed != 0xffffffffu && *compressed != 0xffffffffu;
}

/// All three times from the entry's DOS time, then those its extended timestamp gives.
void SetEntryTimes(uint32_t dos_time, const std::string& extra, PackageEntry* entry,
                   DosTimeMemo* memo) {
  // The DOS time is read as local time only when a time is missing, and once for a run of
  // entries with the same DOS time: each reading makes the C library look at the time zone
  // file again.
  constexpr int64_t kNone = INT64_MIN;
  entry->access_time = entry->creation_time = entry->modification_time = kNone;
  ApplyExtendedTimestamp(extra, entry);
  int64_t* times[] = {&entry->modification_time, &entry->access_time, &entry->creation_time};
  int64_t dos = kNone;
  for (int64_t* time : times) {
    if (*time != kNone) continue;
    if (dos == kNone) {
      if (!memo->valid || memo->dos_time != dos_time) *memo = {true, dos_time, DosTimeToUnix(dos_time)};
      dos = memo->time;
    }
    *time = dos;
  }
}

/// An archive without entries is its end record alone, which minizip does not find when it
/// starts the file.
bool IsEmptyArchive(FILE* file) {
  unsigned char record[22];
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  off_t size = ftello(file);
  if (fseeko(file, 0, SEEK_SET) != 0 || fread(record, 1, sizeof(record), file) != sizeof(record))
    return false;
  static const unsigned char kZeros[16] = {};
  return memcmp(record, "PK\x05\x06", 4) == 0 && memcmp(record + 4, kZeros, 16) == 0 &&
         size == static_cast<off_t>(sizeof(record) + Little16(record + 20));
}

}  // namespace

const char* DescribeExtractResult(ExtractResult result) {
  switch (result) {
    case ExtractResult::kOk:
      return "ok";
    case ExtractResult::kBadIndex:
      return "bad index";
    case ExtractResult::kEntryNotReadable:
      return "entry not readable";
    case ExtractResult::kTargetNotCreatable:
      return "target not creatable";
    case ExtractResult::kWriteFailed:
      return "write failed";
    case ExtractResult::kEncryptedEntry:
      return "encrypted entry";
    case ExtractResult::kInflateFailed:
      return "inflate failure";
    case ExtractResult::kChecksumMismatch:
      return "checksum mismatch";
    case ExtractResult::kSymbolicLink:
      return "symbolic link whose target leaves the folder";
    case ExtractResult::kUnsupportedMethod:
      return "compression method not supported";
    case ExtractResult::kSizeMismatch:
      return "size mismatch";
  }
  return "unknown";
}

bool IsDecodableMethod(uint16_t method) {
  return method == kMethodStored || method == kMethodDeflate || method == kMethodBzip2;
}

std::string DescribeMethod(uint16_t method) {
  switch (method) {
    case kMethodStored:
      return "stored";
    case kMethodDeflate:
      return "deflate";
    case 9:
      return "Deflate64";
    case kMethodBzip2:
      return "bzip2";
    case 14:
      return "LZMA";
    case 93:
      return "Zstandard";
    case 95:
      return "XZ";
    case 98:
      return "PPMd";
    case 99:
      return "AES encryption";
  }
  return "method " + std::to_string(method);
}

std::string CleanEntryName(const std::string& stored_name) {
  static const char* const kClimbs[] = {"\\..\\", "\\../", "/../", "/..\\"};
  std::string name = stored_name;
  for (;;) {
    if (!name.empty() && name.size() > FirstCharacterSize(name) &&
        name[FirstCharacterSize(name)] == ':') {
      name.erase(0, FirstCharacterSize(name) + 1);
      continue;
    }
    if (!name.empty() && IsSeparator(name[0])) {
      name.erase(0, 1);
      continue;
    }
    bool climbed = false;
    for (const char* climb : kClimbs) {
      size_t found = name.find(climb);
      if (found != std::string::npos) {
        name.erase(0, found + 4);
        climbed = true;
        break;
      }
    }
    if (climbed) continue;
    if (name.size() >= 3 && name[0] == '.' && name[1] == '.' && IsSeparator(name[2])) {
      name.erase(0, 3);
      continue;
    }
    break;
  }
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

bool LinkTargetStaysInside(const std::string& name, const std::string& target) {
  if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos) return false;
  const size_t depth = static_cast<size_t>(std::count(name.begin(), name.end(), '/'));
  size_t climbs = 0;
  bool descended = false;
  size_t start = 0;
  while (start <= target.size()) {
    const size_t end = std::min(target.find('/', start), target.size());
    const std::string step = target.substr(start, end - start);
    start = end + 1;
    if (step.empty() || step == ".") continue;
    if (step != "..") {
      descended = true;
    } else if (descended || ++climbs > depth) {
      return false;
    }
  }
  return true;
}

void EnsureFolder(const std::string& base, const std::string& relative) {
  struct stat status;
  if (!base.empty() && stat(base.c_str(), &status) != 0) mkdir(base.c_str(), 0755);
  if (relative.empty()) return;
  size_t last = relative.find_last_of('/');
  if (last != std::string::npos && last > 0) EnsureFolder(base, relative.substr(0, last));
  std::string folder = base + relative;
  if (stat(folder.c_str(), &status) != 0) mkdir(folder.c_str(), 0755);
}

PackageReader::PackageReader() {
  char current[PATH_MAX];
  if (getcwd(current, sizeof(current)) != nullptr) SetBaseFolder(current);
}

PackageReader::~PackageReader() {
  Close();
}

bool PackageReader::Open(const std::string& path) {
  Close();
  open_error_.clear();
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    open_error_ = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  return OpenArchive(file, true);
}

bool PackageReader::Open(FILE* file) {
  Close();
  open_error_.clear();
  return OpenArchive(file, false);
}

bool PackageReader::OpenArchive(FILE* file, bool owned) {
  file_ = file;
  file_owned_ = owned;
  cache_ = std::make_unique<PackageFileCache>(fileno(file));
  dos_time_memo_ = std::make_unique<DosTimeMemo>();
  zlib_filefunc64_def functions = {};
  functions.zopen64_file = OpenGivenFile;
  functions.zread_file = ReadGivenFile;
  functions.zwrite_file = WriteNothing;
  functions.ztell64_file = TellGivenFile;
  functions.zseek64_file = SeekGivenFile;
  functions.zclose_file = KeepGivenFile;
  functions.zerror_file = GivenFileError;
  functions.opaque = cache_.get();
  if (!CheckCentralDirectory(fileno(file), cache_.get(), &open_error_)) {
    Close();
    return false;
  }
  archive_ = unzOpen2_64("package", &functions);
  if (archive_ == nullptr && IsEmptyArchive(file)) {
    open_ = true;
    return true;
  }
  unz_global_info64 global;
  if (archive_ == nullptr || unzGetGlobalInfo64(Archive(archive_), &global) != UNZ_OK ||
      global.number_entry > static_cast<ZPOS64_T>(INT32_MAX - 1)) {
    open_error_ = archive_ == nullptr ? "not a readable ZIP archive" : "too many entries";
    Close();
    return false;
  }
  entry_count_ = static_cast<int32_t>(global.number_entry);
  position_ = entry_count_ > 0 ? 0 : -1;
  open_ = true;
  return true;
}

void PackageReader::Close() {
  CloseEntryData();
  if (archive_ != nullptr) unzClose(Archive(archive_));
  archive_ = nullptr;
  if (file_ != nullptr && file_owned_) fclose(file_);
  file_ = nullptr;
  cache_.reset();
  open_ = false;
  entry_count_ = 0;
  position_ = -1;
  cache_valid_ = false;
  buffer_.reset();
  input_.reset();
}

void PackageReader::SetBaseFolder(const std::string& folder) {
  // An empty folder stays the current folder, as for the updater's other paths; it never
  // becomes the root.
  base_folder_ = folder;
  if (!base_folder_.empty() && base_folder_.back() != '/') base_folder_ += '/';
}

void PackageReader::CloseEntryData() {
  if (entry_data_open_) unzCloseCurrentFile(Archive(archive_));
  entry_data_open_ = false;
}

bool PackageReader::DescribeEntry(int32_t index, PackageEntry* entry) {
  if (!open_ || index < -1 || index >= entry_count_) return false;
  CloseEntryData();
  if (cache_valid_ && cached_index_ == index) {
    *entry = cached_entry_;
    return true;
  }
  PackageEntry described;
  if (index == -1) {
    described.index = entry_count_;
  } else {
    // Once the archive moves, the cached entry is no longer the one its data would be read from.
    cache_valid_ = false;
    if (!MoveToEntry(index) || !ReadCurrentEntry(&described)) return false;
    described.index = index;
  }
  cached_entry_ = described;
  cached_index_ = index;
  cache_valid_ = true;
  *entry = described;
  return true;
}

bool PackageReader::MoveToEntry(int32_t index) {
  if (position_ < 0 || position_ > index) {
    if (unzGoToFirstFile(Archive(archive_)) != UNZ_OK) return false;
    position_ = 0;
  }
  while (position_ < index) {
    if (unzGoToNextFile(Archive(archive_)) != UNZ_OK) return false;
    ++position_;
  }
  return true;
}

bool PackageReader::ReadCurrentEntry(PackageEntry* described) {
  unz_file_info64 info;
  char stored_name[kMaxNameBytes + 1];
  // The extra field's size is at most 16 bits; one buffer serves every entry.
  if (!central_extra_) central_extra_.reset(new char[0xffff]);
  if (unzGetCurrentFileInfo64(Archive(archive_), &info, stored_name, sizeof(stored_name),
                              central_extra_.get(), 0xffff, nullptr, 0) != UNZ_OK ||
      info.size_filename > kMaxNameBytes) {
    return false;
  }
  stored_name[info.size_filename] = '\0';
  const std::string central_extra(central_extra_.get(),
                                  std::min<size_t>(info.size_file_extra, 0xffff));
  described->method = static_cast<uint16_t>(info.compression_method);
  described->encrypted = (info.flag & 1) != 0;
  // The local header of an entry whose method cannot be decoded is not looked at: the entry is
  // refused for its method, whatever its header holds.
  std::string extra;
  if (IsDecodableMethod(described->method) && !described->encrypted && !ReadLocalExtraField(&extra))
    return false;

  described->name = CleanEntryName(stored_name);
  MapAttributes(info, info.size_filename > 0 && IsSeparator(stored_name[info.size_filename - 1]),
                described);
  SetEntryTimes(static_cast<uint32_t>(info.dosDate), extra, described, dos_time_memo_.get());
  described->compressed_size = info.compressed_size;
  described->uncompressed_size = info.uncompressed_size;
  described->crc = static_cast<uint32_t>(info.crc);
  return ReadZip64Sizes(central_extra, &described->uncompressed_size, &described->compressed_size,
                        &described->zip64);
}

bool PackageReader::ReadLocalExtraField(std::string* extra) {
  // Opening the data checks the local header against the central directory. The local extra
  // field ends where the data begins; it is read from there, since the library's own reading
  // of it misses a prefix before the archive.
  int method = 0, level = 0;
  if (unzOpenCurrentFile2(Archive(archive_), &method, &level, 1) != UNZ_OK) return false;
  entry_data_open_ = true;
  const int extra_size = unzGetLocalExtrafield(Archive(archive_), nullptr, 0);
  const ZPOS64_T data_position = unzGetCurrentFileZStreamPos64(Archive(archive_));
  CloseEntryData();
  if (extra_size < 0 || data_position < static_cast<ZPOS64_T>(extra_size)) return false;
  extra->assign(static_cast<size_t>(extra_size), '\0');
  return extra->empty() ||
         cache_->Read(extra->data(), extra->size(), data_position - extra->size()) == extra->size();
}

ExtractResult PackageReader::ExtractEntry(int32_t index, const std::string& name) {
  CloseEntryData();
  PackageEntry entry;
  if (!open_ || index < 0 || index >= entry_count_) return ExtractResult::kBadIndex;
  if (!DescribeEntry(index, &entry)) return ExtractResult::kEntryNotReadable;
  return ExtractEntry(index, name, entry.mode);
}

ExtractResult PackageReader::ExtractEntry(int32_t index, const std::string& name, uint32_t mode) {
  CloseEntryData();
  if (!open_ || index < 0 || index >= entry_count_) return ExtractResult::kBadIndex;
  PackageEntry entry;
  if (!DescribeEntry(index, &entry)) return ExtractResult::kEntryNotReadable;
  entry.mode = mode;
  if (entry.encrypted) return ExtractResult::kEncryptedEntry;
  if (!IsDecodableMethod(entry.method) && (entry.attributes & kAttributeDirectory) == 0)
    return ExtractResult::kUnsupportedMethod;
  const std::string base = !name.empty() && name[0] == '/' ? std::string() : base_folder_;
  if (!base.empty() && !fresh_folder_) {
    struct stat status;
    int error = fs_->Lstat(base, &status);
    if (error == ENOENT) error = fs_->MakeFolder(base, 0755);
    if (error != 0) return ExtractResult::kTargetNotCreatable;
  }
  if (entry.attributes & kAttributeDirectory) {
    return EnsureFolders(*fs_, base, name) == 0 ? ExtractResult::kOk
                                                : ExtractResult::kTargetNotCreatable;
  }
  size_t last = name.find_last_of('/');
  std::string folder_part = last == std::string::npos ? std::string() : name.substr(0, last + 1);
  std::string target;
  if (entry.symbolic_link) {
    ExtractResult result = ReadLinkTarget(index, &target);
    if (result != ExtractResult::kOk) return result;
    if ((!name.empty() && name[0] == '/') || !LinkTargetStaysInside(name, target))
      return ExtractResult::kSymbolicLink;
  }
  if (!fresh_folder_ && EnsureFolders(*fs_, base, folder_part) != 0)
    return ExtractResult::kTargetNotCreatable;
  if (entry.symbolic_link) {
    return fs_->MakeSymbolicLink(target, base + name) == 0 ? ExtractResult::kOk
                                                           : ExtractResult::kTargetNotCreatable;
  }
  return WriteEntryData(entry, base + name);
}

ExtractResult PackageReader::CheckEntryData(int32_t index, std::string* head) {
  CloseEntryData();
  if (!open_ || index < 0 || index >= entry_count_) return ExtractResult::kBadIndex;
  PackageEntry entry;
  if (!DescribeEntry(index, &entry)) return ExtractResult::kEntryNotReadable;
  if (entry.encrypted) return ExtractResult::kEncryptedEntry;
  if (!IsDecodableMethod(entry.method)) return ExtractResult::kUnsupportedMethod;
  if (head != nullptr) head->clear();
  return DecodeEntryData(entry, [head](const char* data, size_t size) {
    if (head != nullptr && head->size() < 4) head->append(data, std::min(size, 4 - head->size()));
    return true;
  });
}

ExtractResult PackageReader::ReadLinkTarget(int32_t index, std::string* target) {
  CloseEntryData();
  target->clear();
  if (!open_ || index < 0 || index >= entry_count_) return ExtractResult::kBadIndex;
  PackageEntry entry;
  if (!DescribeEntry(index, &entry)) return ExtractResult::kEntryNotReadable;
  if (entry.encrypted) return ExtractResult::kEncryptedEntry;
  if (!IsDecodableMethod(entry.method)) return ExtractResult::kUnsupportedMethod;
  // A target longer than a path could never be followed.
  if (entry.uncompressed_size > kMaxNameBytes) return ExtractResult::kSymbolicLink;
  return DecodeEntryData(entry, [target](const char* data, size_t size) {
    target->append(data, size);
    return true;
  });
}

ExtractResult PackageReader::WriteEntryData(const PackageEntry& entry, const std::string& target) {
  size_t slash = target.find_last_of('/');
  std::string temporary = target;
  if (!fresh_folder_) {
    temporary = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                ".pelmo-install-XXXXXX";
  }
  int fd = -1;
  if ((fresh_folder_ ? fs_->CreateNewFile(target, &fd)
                     : fs_->CreateTemporaryFile(&temporary, &fd)) != 0)
    return ExtractResult::kTargetNotCreatable;
  ExtractResult result = DecodeEntryData(entry, [this, fd](const char* data, size_t size) {
    return fs_->WriteFile(fd, data, size) == 0;
  });
  if (result == ExtractResult::kOk) {
    if (fs_->SetFileAttributes(fd, entry.mode, entry.access_time, entry.modification_time) != 0)
      result = ExtractResult::kWriteFailed;
    // Only a head start for the sync that follows the staging; its failure shows there. A
    // small file is left to that sync, which writes many of them together: started one by one,
    // each costs a request of its own.
    else if (start_writeback_ && entry.uncompressed_size >= kWritebackFloor)
      fs_->StartWriteback(fd);
  }
  if (fs_->CloseFile(fd) != 0 && result == ExtractResult::kOk) result = ExtractResult::kWriteFailed;
  if (result == ExtractResult::kOk && temporary != target && fs_->Rename(temporary, target) != 0)
    result = ExtractResult::kTargetNotCreatable;
  if (result != ExtractResult::kOk) fs_->Unlink(temporary);
  return result;
}

ExtractResult PackageReader::DecodeEntryData(const PackageEntry& entry,
                                             const std::function<bool(const char*, size_t)>& sink) {
  // The describe before left the archive standing on this entry. Its packed bytes are read
  // raw and decoded here, whatever the method, so that every method meets the same checks.
  int method = 0, level = 0;
  if (unzOpenCurrentFile2(Archive(archive_), &method, &level, 1) != UNZ_OK)
    return ExtractResult::kEntryNotReadable;
  entry_data_open_ = true;
  uint64_t position = unzGetCurrentFileZStreamPos64(Archive(archive_));
  CloseEntryData();
  if (!IsDecodableMethod(entry.method)) return ExtractResult::kUnsupportedMethod;
  if (!buffer_) buffer_.reset(new char[kExtractBufferSize]);
  if (!input_) input_.reset(new char[kExtractBufferSize]);
  char* const out = buffer_.get();
  char* const in = input_.get();

  z_stream inflater = {};
  bz_stream bunzipper = {};
  bool decoder_open = false;
  if (entry.method == kMethodDeflate) {
    decoder_open = inflateInit2(&inflater, -MAX_WBITS) == Z_OK;
  } else if (entry.method == kMethodBzip2) {
    decoder_open = BZ2_bzDecompressInit(&bunzipper, 0, 0) == BZ_OK;
  } else {
    decoder_open = true;
  }
  if (!decoder_open) return ExtractResult::kInflateFailed;

  uint64_t packed_left = entry.compressed_size;
  uint64_t produced = 0;
  uLong crc = crc32(0, Z_NULL, 0);
  size_t in_size = 0;  // bytes of in not yet decoded, from in_start
  size_t in_start = 0;
  bool ended = false;
  bool output_full = false;
  ExtractResult result = ExtractResult::kOk;
  auto emit = [&](const char* data, size_t size) {
    if (size == 0) return ExtractResult::kOk;
    if (size > entry.uncompressed_size - produced) return ExtractResult::kSizeMismatch;
    produced += size;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), size);
    return sink(data, size) ? ExtractResult::kOk : ExtractResult::kWriteFailed;
  };
  while (!ended && result == ExtractResult::kOk) {
    if (in_size == 0 && packed_left > 0) {
      in_size = static_cast<size_t>(std::min<uint64_t>(packed_left, kExtractBufferSize));
      in_start = 0;
      if (cache_->Read(in, in_size, position) != in_size) {
        result = ExtractResult::kEntryNotReadable;
        break;
      }
      position += in_size;
      packed_left -= in_size;
    }
    if (entry.method == kMethodStored) {
      result = emit(in + in_start, in_size);
      in_size = 0;
      ended = packed_left == 0;
      continue;
    }
    // A packed stream that runs out of bytes before its end is damaged; without input the
    // decoder may only still hand out what a full output buffer held back.
    const bool starved = in_size == 0;
    if (starved && !output_full) {
      result = ExtractResult::kInflateFailed;
      break;
    }
    size_t made = 0;
    if (entry.method == kMethodDeflate) {
      inflater.next_in = reinterpret_cast<Bytef*>(in + in_start);
      inflater.avail_in = static_cast<uInt>(in_size);
      inflater.next_out = reinterpret_cast<Bytef*>(out);
      inflater.avail_out = kExtractBufferSize;
      int status = inflate(&inflater, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended = true;
      } else if (status != Z_OK) {
        result = ExtractResult::kInflateFailed;
        break;
      }
      in_start += in_size - inflater.avail_in;
      in_size = inflater.avail_in;
      made = kExtractBufferSize - inflater.avail_out;
    } else {
      bunzipper.next_in = in + in_start;
      bunzipper.avail_in = static_cast<unsigned>(in_size);
      bunzipper.next_out = out;
      bunzipper.avail_out = kExtractBufferSize;
      int status = BZ2_bzDecompress(&bunzipper);
      if (status == BZ_STREAM_END) {
        ended = true;
      } else if (status != BZ_OK) {
        result = ExtractResult::kInflateFailed;
        break;
      }
      in_start += in_size - bunzipper.avail_in;
      in_size = bunzipper.avail_in;
      made = kExtractBufferSize - bunzipper.avail_out;
    }
    if (starved && made == 0 && !ended) {
      result = ExtractResult::kInflateFailed;
      break;
    }
    output_full = made == kExtractBufferSize;
    result = emit(out, made);
  }
  if (entry.method == kMethodDeflate) inflateEnd(&inflater);
  if (entry.method == kMethodBzip2) BZ2_bzDecompressEnd(&bunzipper);
  if (result != ExtractResult::kOk) return result;
  if (produced != entry.uncompressed_size) return ExtractResult::kSizeMismatch;
  if (static_cast<uint32_t>(crc) != entry.crc) return ExtractResult::kChecksumMismatch;
  return ExtractResult::kOk;
}
