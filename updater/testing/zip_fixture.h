// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "package_signature.h"

/// Test support: ZIP archives built byte by byte, so that tests control every header field.

struct ZipFixtureEntry {
  std::string name;
  std::string data;
  uint16_t made_by = 3 << 8 | 20;  ///< host in the high byte (3: Unix, 0: DOS)
  uint32_t external_attributes = 0100644u << 16;
  uint16_t dos_date = (2021 - 1980) << 9 | 3 << 5 | 14;  ///< 2021-03-14
  uint16_t dos_time = 15 << 11 | 9 << 5 | 26 / 2;        ///< 15:09:26
  uint16_t flags = 0;
  bool deflate = false;
  /// Packs the data with bzip2 (method 12).
  bool bzip2 = false;
  /// Written as the method in both headers instead of the one the data was packed with.
  std::optional<uint16_t> method;
  /// Written as the unpacked size in both headers instead of the data's true size.
  std::optional<uint32_t> stored_size;
  std::string local_extra;
  std::string central_extra;
  std::optional<uint32_t> stored_crc;    ///< written instead of the true CRC-32
  std::optional<uint16_t> local_method;  ///< written to the local header only
};

/// A regular file of a Unix host with the given permission bits.
ZipFixtureEntry ZipFile(const std::string& name, const std::string& data, uint32_t mode = 0644);
/// A folder of a Unix host; name ends with "/".
ZipFixtureEntry ZipFolder(const std::string& name);

/// The bytes of an archive of the entries, in order, with the archive comment.
std::string BuildZip(const std::vector<ZipFixtureEntry>& entries, const std::string& comment = "");

/// An extended timestamp ("UT") block: flags, then the given times as 32-bit values. size
/// overrides the size field when given.
std::string TimestampExtra(uint8_t flags, const std::vector<int32_t>& times,
                           std::optional<uint16_t> size = std::nullopt);

/// A key pair made once per test program.
struct FixtureKey {
  PackageSecretSeed seed;
  PackagePublicKey public_key;
  std::string public_hex;
};
const FixtureKey& TestKey();
const FixtureKey& OtherKey();

/// The version fixture packages are signed as unless a test names another.
inline constexpr Version kFixtureVersion = {2, 0, 0, 0};

/// Writes bytes to path and signs the file and version with key. False on failure.
bool WriteSignedPackage(const std::string& path, const std::string& bytes,
                        const FixtureKey& key = TestKey(),
                        const Version& version = kFixtureVersion);

/// Everything under folder, by relative name: "folder MODE", "file MODE BYTES", "link TARGET"
/// or "other" (a special file). Names listed in skip (relative) are left out with their content.
std::map<std::string, std::string> SnapshotTree(const std::string& folder,
                                                const std::vector<std::string>& skip = {});

/// A snapshot as text that keeps every byte ("<size> <name>\n<size> <state>\n" per entry), and
/// back. MakeTree creates the entries under folder (which exists); false on any failure.
std::string FormatTree(const std::map<std::string, std::string>& tree);
std::optional<std::map<std::string, std::string>> ParseTree(const std::string& text);
bool MakeTree(const std::string& folder, const std::map<std::string, std::string>& tree);
