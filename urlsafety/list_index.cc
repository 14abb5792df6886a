// SPDX-License-Identifier: Apache-2.0
// The list index beside a data file: the list's keys sorted, with their bucket index, in the
// form the checks read, so that a load maps it instead of parsing the data file, and every
// process on the machine shares its pages.
//
// Layout: the header; the list's name; the texts that are no 32-hex keys (each a 32-bit length
// and its bytes); the buckets and the keys, each at an offset that is a multiple of 64. The
// numbers are in the writer's byte order, which the header names; the checksum covers the
// header, the name, the texts and the buckets, not the keys (reading 16 MB at every load is what
// the index saves); a key damaged in place can only make lookups miss it.
#include "list_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "list_file.h"
#include "write_all.h"

namespace {

constexpr char kMagic[8] = {'V', 'E', 'T', 'R', 'I', 'N', 'X', '\n'};
constexpr uint32_t kByteOrderMark = 0x01020304;
constexpr uint64_t kSectionAlignment = 64;

struct IndexHeader {
  char magic[8];
  uint32_t version;
  uint32_t layout;  // HashSet::kStoredLayout
  uint32_t byte_order;
  int32_t major_version;
  int32_t minor_version;
  uint32_t name_bytes;
  // The data file the index was made from.
  uint64_t data_size;
  int64_t data_modified_nanoseconds;
  uint64_t data_inode;
  // The parts that follow.
  uint64_t key_count;
  uint64_t bucket_count;
  uint64_t other_count;
  uint64_t other_bytes;
  uint64_t buckets_offset;
  uint64_t keys_offset;
  uint64_t file_size;
  uint64_t checksum;  // with this field 0
};
static_assert(sizeof(IndexHeader) == 120, "the header has no padding");

uint64_t AlignSection(uint64_t offset) {
  return (offset + kSectionAlignment - 1) & ~(kSectionAlignment - 1);
}

int64_t ModifiedNanoseconds(const struct stat& info) {
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

/// A 64-bit checksum of size bytes, continuing from seed: eight bytes a step, each step mixed by
/// a multiplication (a few hundred KiB take well under a millisecond).
uint64_t Checksum(const void* data, size_t size, uint64_t seed) {
  constexpr uint64_t kPrime = 0x9e3779b97f4a7c15ULL;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  uint64_t sum = seed ^ (size * kPrime);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    sum = (sum ^ word) * kPrime;
    sum ^= sum >> 29;
  }
  uint64_t tail = 0;
  if (i < size) std::memcpy(&tail, bytes + i, size - i);  // (an empty part may have no address)
  sum = (sum ^ tail) * kPrime;
  return sum ^ (sum >> 32);
}

/// The layout of an index with these parts, in header fields; false when it cannot exist.
bool PlanLayout(IndexHeader* header) {
  // Far beyond any list, and no sum below overflows (name_bytes, 32 bits, is always below it).
  const uint64_t kLimit = uint64_t{1} << 40;
  if (header->other_bytes > kLimit || header->bucket_count > kLimit || header->key_count > kLimit)
    return false;
  header->buckets_offset =
      AlignSection(sizeof(IndexHeader) + uint64_t{header->name_bytes} + header->other_bytes);
  header->keys_offset =
      AlignSection(header->buckets_offset + header->bucket_count * HashSet::kStoredBucketBytes);
  header->file_size = header->keys_offset + header->key_count * HashSet::kStoredKeyBytes;
  return true;
}

uint64_t HeaderChecksum(IndexHeader header, const char* texts, const void* buckets) {
  header.checksum = 0;
  uint64_t sum = Checksum(&header, sizeof header, 0);
  sum = Checksum(texts, header.name_bytes + header.other_bytes, sum);
  return Checksum(buckets, header.bucket_count * HashSet::kStoredBucketBytes, sum);
}

}  // namespace

std::string ListIndexPath(const std::string& data_path) {
  constexpr std::string_view kData = ".dat";
  if (data_path.size() > kData.size() &&
      data_path.compare(data_path.size() - kData.size(), kData.size(), kData) == 0)
    return data_path.substr(0, data_path.size() - kData.size()) + ".idx";
  return data_path + ".idx";
}

bool WriteListIndex(const std::string& index_path, const HashData2& record,
                    const struct stat& made_from, SaveTemporary* temporary, std::string* reason) {
  const HashSet::StoredParts parts = record.hashes.Parts();
  IndexHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kListIndexVersion;
  header.layout = HashSet::kStoredLayout;
  header.byte_order = kByteOrderMark;
  header.major_version = record.majorVersion;
  header.minor_version = record.minorVersion;
  header.name_bytes = static_cast<uint32_t>(record.name.size());
  header.data_size = static_cast<uint64_t>(made_from.st_size);
  header.data_modified_nanoseconds = ModifiedNanoseconds(made_from);
  header.data_inode = static_cast<uint64_t>(made_from.st_ino);
  header.key_count = parts.key_count;
  header.bucket_count = parts.bucket_count;
  header.other_count = parts.other_texts->size();

  // Everything before the buckets in one piece: the header, the name, the other texts.
  std::string head(sizeof header, '\0');
  head += record.name;
  for (const std::string& text : *parts.other_texts) {
    const uint32_t length = static_cast<uint32_t>(text.size());
    head.append(reinterpret_cast<const char*>(&length), sizeof length);
    head += text;
  }
  header.other_bytes = head.size() - sizeof header - record.name.size();
  if (record.name.size() > UINT32_MAX || !PlanLayout(&header)) {
    if (reason != nullptr) *reason = index_path + ": the list is too large for an index";
    return false;
  }
  header.checksum = HeaderChecksum(header, head.data() + sizeof header, parts.buckets);
  std::memcpy(&head[0], &header, sizeof header);
  head.resize(header.buckets_offset, '\0');
  const std::string padding(kSectionAlignment, '\0');
  const size_t bucket_bytes = parts.bucket_count * HashSet::kStoredBucketBytes;

  if (!temporary->Open(index_path, reason)) return false;
  const int fd = temporary->fd();
  const bool written =
      WriteAll(fd, head.data(), head.size()) && WriteAll(fd, parts.buckets, bucket_bytes) &&
      WriteAll(fd, padding.data(), header.keys_offset - header.buckets_offset - bucket_bytes) &&
      WriteAll(fd, parts.keys, parts.key_count * HashSet::kStoredKeyBytes);
  if (!written) {
    if (reason != nullptr) *reason = index_path + ".tmp: writing failed: " + std::strerror(errno);
    return false;
  }
  // Starts writing the file to the disk now (a hint, which the later fsync does not depend on).
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

bool SaveListIndex(const std::string& index_path, const HashData2& record,
                   const struct stat& made_from, std::string* reason) {
  SaveTemporary temporary;
  return WriteListIndex(index_path, record, made_from, &temporary, reason) &&
         temporary.Sync(reason) && temporary.Commit(reason);
}

ListIndexLoad MapListIndex(const std::string& index_path, const struct stat& data,
                           HashData2* record) {
  const int fd = open(index_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ListIndexLoad::kAbsent : ListIndexLoad::kUntrusted;
  struct stat info;
  const bool examined = fstat(fd, &info) == 0;
  // Only the running user or the owner of the data file (the one who saves the list) may have
  // made the index: an index that someone else wrote or could write is never read.
  if (!examined || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (info.st_uid != geteuid() && info.st_uid != data.st_uid)) {
    close(fd);
    return ListIndexLoad::kUntrusted;
  }
  const size_t length = static_cast<size_t>(info.st_size);
  void* mapped = length >= sizeof(IndexHeader) ? mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0)
                                               : MAP_FAILED;
  close(fd);
  if (mapped == MAP_FAILED) return ListIndexLoad::kDamaged;
  // The files are replaced by a rename and never written in place, so the mapping's pages stay
  // those of this file for as long as a set reads them.
  std::shared_ptr<const void> holder(
      mapped, [length](const void* memory) { munmap(const_cast<void*>(memory), length); });
  const char* bytes = static_cast<const char*>(mapped);

  IndexHeader header;
  std::memcpy(&header, bytes, sizeof header);
  IndexHeader planned = header;
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 ||
      header.version != kListIndexVersion || header.layout != HashSet::kStoredLayout ||
      header.byte_order != kByteOrderMark || !PlanLayout(&planned) ||
      planned.buckets_offset != header.buckets_offset ||
      planned.keys_offset != header.keys_offset || planned.file_size != header.file_size ||
      header.file_size != length)
    return ListIndexLoad::kDamaged;
  if (header.data_size != static_cast<uint64_t>(data.st_size) ||
      header.data_modified_nanoseconds != ModifiedNanoseconds(data) ||
      header.data_inode != static_cast<uint64_t>(data.st_ino))
    return ListIndexLoad::kStale;
  const char* texts = bytes + sizeof header;
  const void* buckets = bytes + header.buckets_offset;
  if (HeaderChecksum(header, texts, buckets) != header.checksum) return ListIndexLoad::kDamaged;

  std::set<std::string, std::less<>> others;
  const char* text = texts + header.name_bytes;
  const char* const texts_end = text + header.other_bytes;
  for (uint64_t i = 0; i < header.other_count; ++i) {
    uint32_t text_length;
    if (static_cast<size_t>(texts_end - text) < sizeof text_length) return ListIndexLoad::kDamaged;
    std::memcpy(&text_length, text, sizeof text_length);
    text += sizeof text_length;
    if (static_cast<size_t>(texts_end - text) < text_length) return ListIndexLoad::kDamaged;
    others.emplace_hint(others.end(), text, text_length);
    text += text_length;
  }
  if (text != texts_end) return ListIndexLoad::kDamaged;

  HashData2 loaded;
  const char* problem = nullptr;
  if (!HashSet::FromStoredParts(std::move(holder), bytes + header.keys_offset, header.key_count,
                                buckets, header.bucket_count, std::move(others), &loaded.hashes,
                                &problem))
    return ListIndexLoad::kDamaged;
  loaded.majorVersion = header.major_version;
  loaded.minorVersion = header.minor_version;
  loaded.name.assign(texts, header.name_bytes);
  *record = std::move(loaded);
  return ListIndexLoad::kMapped;
}

bool RefreshListIndex(const std::string& data_path) {
  try {
    const std::string index_path = ListIndexPath(data_path);
    struct stat info;
    if (stat(data_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    HashData2 record;
    const ListIndexLoad index = MapListIndex(index_path, info, &record);
    if (index == ListIndexLoad::kMapped) return true;
    if (index == ListIndexLoad::kUntrusted || info.st_uid != geteuid()) return false;
    return LoadListFileIfNewer(data_path, INT64_MIN, &record, &info) == ListFileLoad::kLoaded &&
           SaveListIndex(index_path, record, info, nullptr);
  } catch (const std::exception&) {
    return false;
  }
}
