// SPDX-License-Identifier: Apache-2.0
#include "package_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#ifndef PELMO_PACKAGE_PUBLIC_KEY
#define PELMO_PACKAGE_PUBLIC_KEY ""
#endif

namespace {

// The -1 drops the terminating NUL, so sizes and comparisons cover only characters that are stored
// in the file.
constexpr size_t kPrefixSize = sizeof(kPackageSignaturePrefix) - 1;
constexpr size_t kEndRecordSize = 22;  // end of central directory record, without its comment
// This also bounds what ParsePackageVersion accepts: at most ten digits and a minus sign per
// number, so 11 characters for each of the four.
constexpr size_t kMaxVersionSize = 4 * 11 + 3;  // "-2147483648" four times, three dots
constexpr size_t kMinCommentSize = kPrefixSize + 7 + 1 + kPackageSignatureHexSize;
constexpr size_t kMaxCommentSize = kPrefixSize + kMaxVersionSize + 1 + kPackageSignatureHexSize;
constexpr char kVersionlessPrefix[] = "PelmoPackageSignature/1 ";
constexpr size_t kHashPieceSize = 256 * 1024;
// The array has a fifth byte, the terminating NUL, so comparisons must pass a length of 4 rather
// than sizeof.
constexpr char kEndRecordMagic[] = "PK\x05\x06";

// Owns an open descriptor and closes it when the scope ends, so every early return releases the
// file. A negative value from a failed open is left alone.
struct FileDescriptor {
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool SodiumReady() {
  // The static local runs sodium_init once, even with concurrent callers, and remembers the
  // outcome, including a failure. sodium_init returns 1 when the library was already started, so
  // any value from 0 up counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads size bytes from the 2 * size hexadecimal characters at hex (either case).
bool FromHex(const char* hex, uint8_t* bytes, size_t size) {
  // There is no length check here, so the caller must have made sure that 2 * size characters
  // exist. On failure, bytes before the bad pair have already been written.
  for (size_t i = 0; i < size; ++i) {
    int high = HexValue(hex[2 * i]);
    int low = HexValue(hex[2 * i + 1]);
    // Both digits are tested before they are combined, since -1 would otherwise turn into a
    // plausible byte. For "4f", high is 4 and low is 15, giving 79.
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

std::string ToHex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0xf]);
  }
  return hex;
}

// Loops because pread may return fewer bytes than asked or be interrupted by a signal. Reaching
// the end of the file early counts as failure. The offset is explicit, so the descriptor's own
// file position is neither used nor moved.
bool ReadExactly(int fd, void* buffer, size_t size, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t got = pread(fd, out, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

bool WriteExactly(int fd, const void* buffer, size_t size, off_t offset) {
  auto* in = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t put = pwrite(fd, in, size, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    in += put;
    size -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

/// SHA-256 of the first `size` bytes of fd, read in fixed pieces.
bool DigestFilePrefix(int fd, off_t size, uint8_t digest[32]) {
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
  // Only a read-ahead hint for the kernel; the result is ignored because the digest does not
  // depend on it.
  posix_fadvise(fd, 0, size, POSIX_FADV_SEQUENTIAL);
  std::vector<char> piece(kHashPieceSize);
  for (off_t offset = 0; offset < size;) {
    // The minimum is taken in off_t before the cast, so the remaining length of a large file is
    // not narrowed first.
    size_t want = static_cast<size_t>(std::min<off_t>(size - offset, kHashPieceSize));
    ssize_t got = pread(fd, piece.data(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    // A file that ends before size bytes fails here, so a shortened file never yields a digest of
    // less data than was asked for.
    if (got <= 0) return false;
    if (EVP_DigestUpdate(context.get(), piece.data(), static_cast<size_t>(got)) != 1) return false;
    offset += got;
  }
  unsigned int digest_size = 0;
  return EVP_DigestFinal_ex(context.get(), digest, &digest_size) == 1 && digest_size == 32;
}

uint16_t ReadLittle16(const char* bytes) {
  // The casts to uint8_t stop bytes of 0x80 and above from being sign-extended where char is
  // signed. The bytes 0x2c 0x01 give 0x2c + 0x01 * 256 = 300.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1])
                                                                    << 8);
}

// "%d.%d.%d.%d", the form ParsePackageVersion reads.
std::string FormatPackageVersion(const Version& version) {
  char text[kMaxVersionSize + 1];
  snprintf(text, sizeof(text), "%d.%d.%d.%d", version[0], version[1], version[2], version[3]);
  return text;
}

}  // namespace

std::optional<Version> ParsePackageVersion(const std::string& text) {
  Version version{};
  size_t position = 0;
  for (size_t place = 0; place < version.size(); ++place) {
    if (place > 0) {
      if (position >= text.size() || text[position] != '.') return std::nullopt;
      ++position;
    }
    bool negative = position < text.size() && text[position] == '-';
    if (negative) ++position;
    int64_t value = 0;
    size_t digits = 0;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
      value = value * 10 + (text[position] - '0');
      // Stopping at the eleventh digit keeps value far inside the int64_t range, however long the
      // run of digits is.
      if (++digits > 10) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    if (negative) value = -value;
    // The sign is applied in 64 bits before this test, so -2147483648 passes while 2147483648 is
    // refused.
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    version[place] = static_cast<int32_t>(value);
  }
  // All of the text must be consumed, which refuses anything after the fourth number.
  if (position != text.size()) return std::nullopt;
  return version;
}

std::optional<PackagePublicKey> ParsePackagePublicKey(const std::string& hex) {
  PackagePublicKey key;
  if (hex.size() != key.size() * 2 || !FromHex(hex.data(), key.data(), key.size()))
    return std::nullopt;
  return key;
}

std::string FormatPackagePublicKey(const PackagePublicKey& key) {
  return ToHex(key.data(), key.size());
}

// A non-empty environment variable takes precedence over the key compiled in. If it is malformed
// the result is nullopt, with no fallback to the compiled key; an empty variable counts as unset.
std::optional<PackagePublicKey> MakerPackagePublicKey() {
  const char* from_environment = getenv("PELMO_PACKAGE_PUBLIC_KEY");
  if (from_environment != nullptr && from_environment[0] != '\0')
    return ParsePackagePublicKey(from_environment);
  return ParsePackagePublicKey(PELMO_PACKAGE_PUBLIC_KEY);
}

// Looks for the signature in the archive comment at the end of the file and checks it against a
// digest of everything before its hexadecimal digits. *version is written only on success, and
// *error only on failure.
bool VerifyPackageSignature(int fd, const PackagePublicKey& key, Version* version,
                            std::string* error) {
  if (!SodiumReady()) {
    *error = "the signature library cannot start";
    return false;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  char tail[kEndRecordSize + kMaxCommentSize];
  // A file smaller than the buffer is read whole, which keeps the read offset below from going
  // negative.
  const size_t tail_size =
      static_cast<size_t>(std::min<off_t>(status.st_size, static_cast<off_t>(sizeof(tail))));
  // Besides refusing short files early, this guarantees that the subtraction of kEndRecordSize in
  // the search below cannot wrap around.
  if (tail_size < kEndRecordSize + kMinCommentSize) {
    *error = "no signature";
    return false;
  }
  if (!ReadExactly(fd, tail, tail_size, status.st_size - static_cast<off_t>(tail_size))) {
    *error = "cannot read the package";
    return false;
  }
  // The signature must be the whole archive comment, so that the end record right before it
  // is the one every ZIP reader finds: the last one in the file. No character of a signature
  // comment can begin an end record.
  size_t end_record = tail_size;  // none
  // Searches backwards, starting at the last position where a whole end record still fits. With a
  // tail of 200 bytes the first i is 178, so the length field at i + 20 is always inside the
  // buffer.
  for (size_t i = tail_size - kEndRecordSize + 1; i-- > 0;) {
    if (memcmp(tail + i, kEndRecordMagic, 4) == 0) {
      end_record = i;
      break;
    }
  }
  // The length stored in the record must equal the number of bytes that follow it, so neither
  // padding nor a truncated comment is accepted.
  if (end_record >= tail_size ||
      ReadLittle16(tail + end_record + 20) != tail_size - end_record - kEndRecordSize) {
    *error = "no signature";
    return false;
  }
  const size_t comment_size = tail_size - end_record - kEndRecordSize;
  const char* comment = tail + end_record + kEndRecordSize;
  // Tested before the current form so that an old signature gets its own message instead of being
  // reported as absent.
  if (comment_size >= sizeof(kVersionlessPrefix) - 1 &&
      memcmp(comment, kVersionlessPrefix, sizeof(kVersionlessPrefix) - 1) == 0) {
    *error = "a signature of the old form, which does not cover the version";
    return false;
  }
  // The size test must come first: it keeps the prefix comparison and the index of the space
  // before the signature within the comment.
  if (comment_size < kMinCommentSize ||
      memcmp(comment, kPackageSignaturePrefix, kPrefixSize) != 0 ||
      comment[comment_size - kPackageSignatureHexSize - 1] != ' ') {
    *error = "no signature";
    return false;
  }
  std::optional<Version> signed_version = ParsePackageVersion(std::string(
      comment + kPrefixSize, comment_size - kPrefixSize - kPackageSignatureHexSize - 1));
  const char* hex = comment + comment_size - kPackageSignatureHexSize;
  uint8_t signature[crypto_sign_BYTES];
  if (!signed_version || !FromHex(hex, signature, sizeof(signature))) {
    *error = "malformed signature";
    return false;
  }
  uint8_t digest[32];
  // The digest covers the end record with its final comment length, the prefix, the version and
  // the space. Changing the version text therefore invalidates the signature just as changing
  // archive contents does.
  if (!DigestFilePrefix(fd, status.st_size - static_cast<off_t>(kPackageSignatureHexSize),
                        digest)) {
    *error = "cannot read the package";
    return false;
  }
  if (crypto_sign_verify_detached(signature, digest, sizeof(digest), key.data()) != 0) {
    *error = "the signature does not match the package and key";
    return false;
  }
  *version = *signed_version;
  return true;
}

bool VerifyPackageSignatureFile(const std::string& path, const PackagePublicKey& key,
                                Version* version, std::string* error) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  return VerifyPackageSignature(file.fd, key, version, error);
}

bool GeneratePackageKey(PackageSecretSeed* seed, PackagePublicKey* public_key) {
  if (!SodiumReady()) return false;
  // The seed is the only random input. The public key is derived from it, so storing the seed is
  // enough to recover the pair. On failure neither output is touched.
  randombytes_buf(seed->data(), seed->size());
  *public_key = PackagePublicKeyOf(*seed);
  return true;
}

PackagePublicKey PackagePublicKeyOf(const PackageSecretSeed& seed) {
  PackagePublicKey public_key;
  uint8_t secret_key[crypto_sign_SECRETKEYBYTES];
  if (SodiumReady()) crypto_sign_seed_keypair(public_key.data(), secret_key, seed.data());
  // sodium_memzero is used because a plain memset of a buffer that is not read again may be
  // optimized away.
  sodium_memzero(secret_key, sizeof(secret_key));
  return public_key;
}

// Signs the archive in place, replacing any existing comment, so a package that is already signed
// can be signed again. The file is modified before the signature is computed, and a later failure
// does not restore it.
bool SignPackageFile(const std::string& path, const PackageSecretSeed& seed, const Version& version,
                     std::string* error) {
  if (!SodiumReady()) {
    *error = "the signature library cannot start";
    return false;
  }
  FileDescriptor file(open(path.c_str(), O_RDWR | O_CLOEXEC));
  struct stat status;
  if (file.fd < 0 || fstat(file.fd, &status) != 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  // The end record is the last "PK\5\6" whose comment fits in the file. Bytes after it (a
  // writer's padding to a block size) are no part of the archive and are cut off with the
  // comment; the signature then ends the file.
  size_t tail_size = static_cast<size_t>(
      std::min<off_t>(status.st_size, static_cast<off_t>(kEndRecordSize + 0xffff)));
  std::vector<char> tail(tail_size);
  off_t tail_offset = status.st_size - static_cast<off_t>(tail_size);
  if (!ReadExactly(file.fd, tail.data(), tail_size, tail_offset)) {
    *error = "cannot read " + path;
    return false;
  }
  off_t end_record = -1;
  // A file shorter than an end record starts the loop at 0, so the body never runs and the file is
  // reported as not being a ZIP archive.
  for (size_t i = tail_size >= kEndRecordSize ? tail_size - kEndRecordSize + 1 : 0; i-- > 0;) {
    // Unlike verification, this accepts bytes left over after the comment, hence <= rather than
    // equality.
    if (memcmp(&tail[i], kEndRecordMagic, 4) == 0 &&
        i + kEndRecordSize + ReadLittle16(&tail[i + 20]) <= tail_size) {
      end_record = tail_offset + static_cast<off_t>(i);
      break;
    }
  }
  if (end_record < 0) {
    *error = path + " is not a ZIP archive";
    return false;
  }
  const std::string signed_comment = kPackageSignaturePrefix + FormatPackageVersion(version) + " ";
  const uint16_t comment_size =
      static_cast<uint16_t>(signed_comment.size() + kPackageSignatureHexSize);
  // ZIP stores the length low byte first: 300 would be written as 0x2c 0x01.
  const char comment_size_bytes[2] = {static_cast<char>(comment_size & 0xff),
                                      static_cast<char>(comment_size >> 8)};
  const off_t prefix_offset = end_record + static_cast<off_t>(kEndRecordSize);
  const off_t hex_offset = prefix_offset + static_cast<off_t>(signed_comment.size());
  // These writes must precede the digest, because verification hashes the finished file up to the
  // signature digits. The length field already counts the digits that are appended last.
  if (!WriteExactly(file.fd, comment_size_bytes, 2, end_record + 20) ||
      ftruncate(file.fd, prefix_offset) != 0 ||
      !WriteExactly(file.fd, signed_comment.data(), signed_comment.size(), prefix_offset)) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  uint8_t digest[32];
  // hex_offset is where the digits will begin, the same boundary that verification finds by
  // subtracting their size from the file size.
  if (!DigestFilePrefix(file.fd, hex_offset, digest)) {
    *error = "cannot read " + path;
    return false;
  }
  uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
  uint8_t secret_key[crypto_sign_SECRETKEYBYTES];
  uint8_t signature[crypto_sign_BYTES];
  crypto_sign_seed_keypair(public_key, secret_key, seed.data());
  // The signature is made over the 32-byte digest, not the file itself, matching what
  // VerifyPackageSignature passes to libsodium.
  crypto_sign_detached(signature, nullptr, digest, sizeof(digest), secret_key);
  sodium_memzero(secret_key, sizeof(secret_key));
  std::string hex = ToHex(signature, sizeof(signature));
  if (!WriteExactly(file.fd, hex.data(), hex.size(), hex_offset)) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}
