#include "package_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>


namespace {

constexpr size_t kExtractBufferSize = 16384;
// Longer names could not be created on this system anyway.
constexpr size_t kMaxNameBytes = PATH_MAX - 1;
constexpr uint16_t kExtendedTimestampId = 0x5455;  // "UT"

unzFile Archive(void* archive) {
  return static_cast<unzFile>(archive);
}

// minizip reads the package through the FILE* the reader was given; "opening" hands it back and
// "closing" leaves it to its owner.
voidpf OpenGivenFile(voidpf opaque, const void*, int) {
  return opaque;
}
uLong ReadGivenFile(voidpf, voidpf stream, void* buffer, uLong size) {
  return static_cast<uLong>(fread(buffer, 1, size, static_cast<FILE*>(stream)));
}
uLong WriteNothing(voidpf, voidpf, const void*, uLong) {
  return 0;
}
ZPOS64_T TellGivenFile(voidpf, voidpf stream) {
  off_t position = ftello(static_cast<FILE*>(stream));
  return position < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(position);
}
long SeekGivenFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
               : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                  : SEEK_SET;
  return fseeko(static_cast<FILE*>(stream), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}
int KeepGivenFile(voidpf, voidpf) {
  return 0;
}
int GivenFileError(voidpf, voidpf stream) {
  return ferror(static_cast<FILE*>(stream));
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

/// Takes the times of the first "UT" block of a local extra field, as far as it holds them.
void ApplyExtendedTimestamp(const std::string& extra, PackageEntry* entry) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
  size_t position = 0;
  while (position + 5 <= extra.size()) {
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
}

/// The entry's attributes and permission bits, from the host system that stored it and its
/// external attributes. A name that ends with a separator marks a folder for DOS-style hosts.
void MapAttributes(const unz_file_info64& info, bool name_ends_with_separator,
                   PackageEntry* entry) {
  uint32_t external = static_cast<uint32_t>(info.external_fa);
  uint32_t host = static_cast<uint32_t>(info.version >> 8) & 0xff;
  uint32_t unix_mode = external >> 16;
  bool dos_host = host == 0 || host == 7 || host == 11 || host == 14;
  // An entry from a Unix-style host that recorded no mode at all is read by its DOS byte.
  if (dos_host || unix_mode == 0) {
    entry->attributes = external & (kAttributeReadOnly | kAttributeHidden | kAttributeSystem |
                                    kAttributeDirectory | kAttributeArchive);
    // Many ZIP writers mark a folder entry only by the separator that ends its name; as a
    // file it could never be written, and the installation would stop half done.
    if (name_ends_with_separator) entry->attributes |= kAttributeDirectory;
    entry->mode = (entry->attributes & kAttributeDirectory)  ? 0755
                  : (entry->attributes & kAttributeReadOnly) ? 0444
                                                             : 0644;
  } else {
    entry->attributes = kAttributeArchive;
    if (external & 0x40000000) entry->attributes |= kAttributeDirectory;
    if ((external & 0x00800000) == 0) entry->attributes |= kAttributeReadOnly;
    entry->mode = unix_mode & 0777;
    entry->symbolic_link = (unix_mode & S_IFMT) == S_IFLNK;
  }
}

/// All three times from the entry's DOS time, then those its extended timestamp gives.
void SetEntryTimes(uint32_t dos_time, const std::string& extra, PackageEntry* entry) {
  int64_t time = DosTimeToUnix(dos_time);
  entry->access_time = entry->creation_time = entry->modification_time = time;
  ApplyExtendedTimestamp(extra, entry);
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
      return "symbolic link entry";
  }
  return "unknown";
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
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  return OpenArchive(file, true);
}

bool PackageReader::Open(FILE* file) {
  Close();
  return OpenArchive(file, false);
}

bool PackageReader::OpenArchive(FILE* file, bool owned) {
  file_ = file;
  file_owned_ = owned;
  zlib_filefunc64_def functions = {};
  functions.zopen64_file = OpenGivenFile;
  functions.zread_file = ReadGivenFile;
  functions.zwrite_file = WriteNothing;
  functions.ztell64_file = TellGivenFile;
  functions.zseek64_file = SeekGivenFile;
  functions.zclose_file = KeepGivenFile;
  functions.zerror_file = GivenFileError;
  functions.opaque = file;
  archive_ = unzOpen2_64("package", &functions);
  if (archive_ == nullptr && IsEmptyArchive(file)) {
    open_ = true;
    return true;
  }
  unz_global_info64 global;
  if (archive_ == nullptr || unzGetGlobalInfo64(Archive(archive_), &global) != UNZ_OK ||
      global.number_entry > static_cast<ZPOS64_T>(INT32_MAX - 1)) {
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
  open_ = false;
  entry_count_ = 0;
  position_ = -1;
  cache_valid_ = false;
  buffer_.reset();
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
  if (unzGetCurrentFileInfo64(Archive(archive_), &info, stored_name, sizeof(stored_name), nullptr,
                              0, nullptr, 0) != UNZ_OK ||
      info.size_filename > kMaxNameBytes) {
    return false;
  }
  stored_name[info.size_filename] = '\0';
  std::string extra;
  if (!ReadLocalExtraField(&extra)) return false;

  described->name = CleanEntryName(stored_name);
  MapAttributes(info, info.size_filename > 0 && IsSeparator(stored_name[info.size_filename - 1]),
                described);
  described->encrypted = (info.flag & 1) != 0;
  SetEntryTimes(static_cast<uint32_t>(info.dosDate), extra, described);
  described->compressed_size = info.compressed_size;
  described->uncompressed_size = info.uncompressed_size;
  return true;
}

bool PackageReader::ReadLocalExtraField(std::string* extra) {
  // Opening the data checks the local header against the central directory.
  if (unzOpenCurrentFile(Archive(archive_)) != UNZ_OK) return false;
  entry_data_open_ = true;
  int extra_size = unzGetLocalExtrafield(Archive(archive_), nullptr, 0);
  extra->assign(extra_size > 0 ? static_cast<size_t>(extra_size) : 0, '\0');
  bool extra_read =
      extra_size >= 0 &&
      (extra->empty() || unzGetLocalExtrafield(Archive(archive_), extra->data(),
                                               static_cast<unsigned>(extra->size())) == extra_size);
  CloseEntryData();
  return extra_read;
}

ExtractResult PackageReader::ExtractEntry(int32_t index, const std::string& name) {
  CloseEntryData();
  if (!open_ || index < 0 || index >= entry_count_) return ExtractResult::kBadIndex;
  PackageEntry entry;
  if (!DescribeEntry(index, &entry)) return ExtractResult::kEntryNotReadable;
  if (entry.symbolic_link) return ExtractResult::kSymbolicLink;
  if (entry.encrypted) return ExtractResult::kEncryptedEntry;
  const std::string base = !name.empty() && name[0] == '/' ? std::string() : base_folder_;
  if (!base.empty()) {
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
  if (EnsureFolders(*fs_, base, folder_part) != 0) return ExtractResult::kTargetNotCreatable;
  return WriteEntryData(entry, base + name);
}

ExtractResult PackageReader::WriteEntryData(const PackageEntry& entry, const std::string& target) {
  // The describe above left the archive standing on this entry.
  if (unzOpenCurrentFile(Archive(archive_)) != UNZ_OK) return ExtractResult::kEntryNotReadable;
  entry_data_open_ = true;
  size_t slash = target.find_last_of('/');
  std::string temporary =
      (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
      ".pelmo-install-XXXXXX";
  int fd = -1;
  if (fs_->CreateTemporaryFile(&temporary, &fd) != 0) {
    CloseEntryData();
    return ExtractResult::kTargetNotCreatable;
  }
  if (!buffer_) buffer_.reset(new char[kExtractBufferSize]);
  ExtractResult result = ExtractResult::kOk;
  for (;;) {
    int got = unzReadCurrentFile(Archive(archive_), buffer_.get(), kExtractBufferSize);
    if (got < 0) {
      result = ExtractResult::kInflateFailed;
      break;
    }
    if (got > 0 && fs_->WriteFile(fd, buffer_.get(), static_cast<size_t>(got)) != 0) {
      result = ExtractResult::kWriteFailed;
      break;
    }
    if (unzeof(Archive(archive_))) break;
    if (got == 0) {
      result = ExtractResult::kInflateFailed;
      break;
    }
  }
  int closed = unzCloseCurrentFile(Archive(archive_));
  entry_data_open_ = false;
  if (result == ExtractResult::kOk && closed == UNZ_CRCERROR)
    result = ExtractResult::kChecksumMismatch;
  if (result == ExtractResult::kOk) {
    if (fs_->SetFileAttributes(fd, entry.mode, entry.access_time, entry.modification_time) != 0)
      result = ExtractResult::kWriteFailed;
    // Only a head start for the sync that follows the staging; its failure shows there.
    else if (start_writeback_)
      fs_->StartWriteback(fd);
  }
  if (fs_->CloseFile(fd) != 0 && result == ExtractResult::kOk) result = ExtractResult::kWriteFailed;
  if (result == ExtractResult::kOk && fs_->Rename(temporary, target) != 0)
    result = ExtractResult::kTargetNotCreatable;
  if (result != ExtractResult::kOk) fs_->Unlink(temporary);
  return result;
}
