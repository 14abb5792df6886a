// SPDX-License-Identifier: Apache-2.0
#include "zip_fixture.h"

#include <bzlib.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "temp_folder.h"

namespace {

// Appends the low byte first, as ZIP fields are stored: 0x1234 becomes 34 12. Bits above the
// lowest 16 are dropped.
void Put16(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value & 0xff));
  out->push_back(static_cast<char>(value >> 8 & 0xff));
}

// Low half first, so that 0x04030201 becomes 01 02 03 04.
void Put32(std::string* out, uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

std::string RawDeflate(const std::string& data) {
  z_stream stream = {};
  // Negative window bits leave out the zlib header and checksum, because ZIP method 8 holds a bare
  // deflate stream.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked for after deflateInit2, since it depends on those settings. It makes room
  // for the whole result, so one deflate call with Z_FINISH is enough; total_out then gives the
  // true length.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Bzip2(const std::string& data) {
  // bzip2 asks for room for the input plus one percent plus 600 bytes. The extra 100 cover the
  // rounded-down division: 1000 bytes of data get a buffer of 1710.
  std::string out(data.size() + data.size() / 100 + 700, '\0');
  // Passed in as the buffer's capacity, and holds the packed length afterwards.
  unsigned int size = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
    abort();
  out.resize(size);
  return out;
}

FixtureKey MakeKey() {
  FixtureKey key;
  if (!GeneratePackageKey(&key.seed, &key.public_key)) abort();
  key.public_hex = FormatPackagePublicKey(key.public_key);
  return key;
}

}  // namespace

ZipFixtureEntry ZipFile(const std::string& name, const std::string& data, uint32_t mode) {
  ZipFixtureEntry entry;
  entry.name = name;
  entry.data = data;
  // The upper 16 bits carry the Unix mode, with 0100000 marking a regular file: mode 0644 gives
  // 0x81A40000. Only permission bits belong in mode, as it is simply combined with the type.
  entry.external_attributes = (0100000u | mode) << 16;
  return entry;
}

ZipFixtureEntry ZipFolder(const std::string& name) {
  ZipFixtureEntry entry;
  entry.name = name;
  // The Unix folder mode sits in the upper half, and 0x10 is the DOS directory attribute in the
  // lower: together 0x41ED0010.
  entry.external_attributes = 040755u << 16 | 0x10;
  return entry;
}

// Builds two strings side by side: local headers with their data go to archive, the matching
// directory records to central, which is appended once all offsets are known. Override fields
// change only what the headers claim, never the packed bytes.
std::string BuildZip(const std::vector<ZipFixtureEntry>& entries, const std::string& comment) {
  std::string archive;
  std::string central;
  for (const ZipFixtureEntry& entry : entries) {
    // Must be taken before this entry's header is appended, as the central record points back to
    // it. After a first entry named "a" with 5 stored bytes and no extra field, the second starts
    // at 30 + 1 + 5 = 36.
    const uint32_t offset = static_cast<uint32_t>(archive.size());
    // deflate wins when both flags are set; the choice of method below follows the same order.
    const std::string stored = entry.deflate ? RawDeflate(entry.data)
                               : entry.bzip2 ? Bzip2(entry.data)
                                             : entry.data;
    const uint32_t size = entry.stored_size.value_or(static_cast<uint32_t>(entry.data.size()));
    // The checksum covers the unpacked data, whatever the packing.
    const uint32_t crc = entry.stored_crc.value_or(
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                    static_cast<uInt>(entry.data.size()))));
    const uint16_t method = entry.method.value_or(entry.deflate ? 8 : entry.bzip2 ? 12 : 0);
    archive += "PK\x03\x04";
    Put16(&archive, 20);
    Put16(&archive, entry.flags);
    // Only the local header takes local_method, so a test can make the two headers disagree.
    Put16(&archive, entry.local_method.value_or(method));
    Put16(&archive, entry.dos_time);
    Put16(&archive, entry.dos_date);
    Put32(&archive, crc);
    // The packed size has no override: it is the true length of the bytes that follow, even when
    // size or method is made up.
    Put32(&archive, static_cast<uint32_t>(stored.size()));
    Put32(&archive, size);
    Put16(&archive, static_cast<uint32_t>(entry.name.size()));
    Put16(&archive, static_cast<uint32_t>(entry.local_extra.size()));
    archive += entry.name + entry.local_extra + stored;

    central += "PK\x01\x02";
    Put16(&central, entry.made_by);
    Put16(&central, 20);
    Put16(&central, entry.flags);
    Put16(&central, method);
    Put16(&central, entry.dos_time);
    Put16(&central, entry.dos_date);
    Put32(&central, crc);
    Put32(&central, static_cast<uint32_t>(stored.size()));
    Put32(&central, size);
    Put16(&central, static_cast<uint32_t>(entry.name.size()));
    Put16(&central, static_cast<uint32_t>(entry.central_extra.size()));
    Put16(&central, 0);  // comment
    Put16(&central, 0);  // disk
    Put16(&central, 0);  // internal attributes
    Put32(&central, entry.external_attributes);
    Put32(&central, offset);
    central += entry.name + entry.central_extra;
  }
  // Taken before central is appended, so it is where the directory starts.
  const uint32_t central_offset = static_cast<uint32_t>(archive.size());
  archive += central;
  archive += "PK\x05\x06";
  Put16(&archive, 0);
  Put16(&archive, 0);
  // The entry count is written twice: for this disk and for the whole archive, which is the same
  // for a single-disk archive.
  Put16(&archive, static_cast<uint32_t>(entries.size()));
  Put16(&archive, static_cast<uint32_t>(entries.size()));
  Put32(&archive, static_cast<uint32_t>(central.size()));
  Put32(&archive, central_offset);
  Put16(&archive, static_cast<uint32_t>(comment.size()));
  archive += comment;
  return archive;
}

std::string TimestampExtra(uint8_t flags, const std::vector<int32_t>& times,
                           std::optional<uint16_t> size) {
  std::string block = "UT";
  // One flag byte plus four bytes per time: two times give 9. An override changes only this field;
  // the bytes that follow stay the same.
  Put16(&block, size.value_or(static_cast<uint16_t>(1 + 4 * times.size())));
  block.push_back(static_cast<char>(flags));
  // Times before 1970 keep their two's complement bits: -1 is written as ff ff ff ff.
  for (int32_t time : times) Put32(&block, static_cast<uint32_t>(time));
  return block;
}

const FixtureKey& TestKey() {
  // Made on the first call and kept until the program ends, so every caller gets the same key and
  // the reference stays valid.
  static const FixtureKey key = MakeKey();
  return key;
}

const FixtureKey& OtherKey() {
  static const FixtureKey key = MakeKey();
  return key;
}

bool WriteSignedPackage(const std::string& path, const std::string& bytes, const FixtureKey& key,
                        const Version& version) {
  std::string error;
  // The file has to exist before SignPackageFile works on it, and a failed write skips the
  // signing. The reason in error is not passed on.
  return pelmo_testing::WriteFileBytes(path, bytes) &&
         SignPackageFile(path, key.seed, version, &error);
}

namespace {

// relative is either empty or ends with "/", so relative + name is the entry's key in the tree,
// such as "a/b".
void AddToSnapshot(const std::string& folder, const std::string& relative,
                   const std::vector<std::string>& skip, std::map<std::string, std::string>* tree) {
  for (const std::string& name : pelmo_testing::ListFolder(folder + "/" + relative)) {
    const std::string entry = relative + name;
    // Compares the full relative name, not the last part. Skipping comes before the descent, so a
    // skipped folder takes its content with it.
    if (std::find(skip.begin(), skip.end(), entry) != skip.end()) continue;
    struct stat status;
    // lstat does not follow links, so a link to a folder is recorded as a link and not walked
    // into. An entry that cannot be examined is left out.
    if (lstat((folder + "/" + entry).c_str(), &status) != 0) continue;
    // The mode is written in decimal, so 0755 appears as "493"; MakeTree reads it back in base 10.
    const std::string mode = std::to_string(status.st_mode & 07777);
    if (S_ISDIR(status.st_mode)) {
      (*tree)[entry] = "folder " + mode;
      AddToSnapshot(folder, entry + "/", skip, tree);
    } else if (S_ISREG(status.st_mode)) {
      (*tree)[entry] =
          "file " + mode + " " + pelmo_testing::ReadFileBytes(folder + "/" + entry).value_or("?");
    } else if (S_ISLNK(status.st_mode)) {
      char target[4096];
      // readlink adds no terminating null, so the string is built from the returned length; a
      // failure gives an empty target.
      const ssize_t size = readlink((folder + "/" + entry).c_str(), target, sizeof(target));
      (*tree)[entry] = "link " + std::string(target, size > 0 ? static_cast<size_t>(size) : 0);
    } else {
      (*tree)[entry] = "other";
    }
  }
}

}  // namespace

// The sizes let names and file bytes contain spaces and newlines without escaping. An entry "a"
// with the state "folder 493" becomes "1 a\n10 folder 493\n".
std::string FormatTree(const std::map<std::string, std::string>& tree) {
  std::string text;
  for (const auto& [name, state] : tree) {
    text += std::to_string(name.size()) + " " + name + "\n" + std::to_string(state.size()) + " " +
            state + "\n";
  }
  return text;
}

std::optional<std::map<std::string, std::string>> ParseTree(const std::string& text) {
  std::map<std::string, std::string> tree;
  size_t position = 0;
  // Reads one "<size> <bytes>\n" item at position and moves past it; on failure position stays
  // put. With "1 a\n" at 0, the space is at 1, the newline is checked at 3 and position becomes 4.
  auto counted = [&text, &position](std::string* value) {
    const size_t space = text.find(' ', position);
    if (space == std::string::npos) return false;
    const size_t size = std::strtoul(text.c_str() + position, nullptr, 10);
    if (space + 1 + size >= text.size() || text[space + 1 + size] != '\n') return false;
    *value = text.substr(space + 1, size);
    position = space + 2 + size;
    return true;
  };
  while (position < text.size()) {
    std::string name, state;
    // The order matters: both calls advance the same position, name first. A name without a state
    // makes the whole text invalid.
    if (!counted(&name) || !counted(&state)) return std::nullopt;
    tree[name] = state;
  }
  return tree;
}

bool MakeTree(const std::string& folder, const std::map<std::string, std::string>& tree) {
  // Sorted by name, every folder comes before what it holds.
  for (const auto& [name, state] : tree) {
    const std::string path = folder + "/" + name;
    // Only the first space splits the state, so "file 420 a b" gives the kind "file" and the rest
    // "420 a b", and a link target may contain spaces.
    const size_t space = state.find(' ');
    const std::string kind = state.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : state.substr(space + 1);
    if (kind == "link") {
      if (symlink(rest.c_str(), path.c_str()) != 0) return false;
      // Links skip the chmod below, which would follow the link and change its target.
      continue;
    }
    const mode_t mode = static_cast<mode_t>(std::strtoul(rest.c_str(), nullptr, 10));
    if (kind == "folder") {
      if (mkdir(path.c_str(), 0700) != 0) return false;
    } else if (kind == "file") {
      // Everything after the space behind the mode is content, spaces included; "file 420 " makes
      // an empty file.
      if (!pelmo_testing::WriteFileBytes(path, rest.substr(rest.find(' ') + 1))) return false;
    } else {
      // Special files ("other") cannot be recreated from their state. Entries made before a
      // failure stay in place.
      return false;
    }
    // Set after the content is written, so a file without write permission can still be filled;
    // unlike mkdir's mode, chmod's is not reduced by the umask.
    if (chmod(path.c_str(), mode) != 0) return false;
  }
  return true;
}

std::map<std::string, std::string> SnapshotTree(const std::string& folder,
                                                const std::vector<std::string>& skip) {
  std::map<std::string, std::string> tree;
  // Starting with an empty prefix keeps the names relative; folder itself gets no entry.
  AddToSnapshot(folder, "", skip, &tree);
  return tree;
}
