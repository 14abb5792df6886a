// SPDX-License-Identifier: Apache-2.0
// pelmo-package: the maker's tool for signed update packages.
//
//   pelmo-package keygen KEYFILE
//   pelmo-package build --key KEYFILE --from FOLDER --out ZIP --version VERSION
//   pelmo-package sign --key KEYFILE --version VERSION ZIP
//   pelmo-package verify --public-key HEX ZIP
//   pelmo-package publish --key KEYFILE --package ZIP --version VERSION --url URL
//                         [--info TEXT] [--expires DAYS] --out FILE
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "folder_listing.h"
#include "package_inspection.h"
#include "package_reader.h"
#include "package_signature.h"
#include "profile.h"
#include "server_offer.h"
#include "version.h"

namespace {

constexpr char kSecretKeyPrefix[] = "PelmoPackageSecretKey/1 ";
constexpr size_t kCopyPieceSize = 256 * 1024;
constexpr uLong kMadeByUnix = 3 << 8 | 20;

/// The usage text; `pelmo-package --help` prints it and the man page is made from it.
void PrintUsage(FILE* out) {
  fprintf(out,
          "Usage: pelmo-package keygen KEYFILE\n"
          "  or:  pelmo-package build --key KEYFILE --from FOLDER --out ZIP --version VERSION\n"
          "  or:  pelmo-package sign --key KEYFILE --version VERSION ZIP\n"
          "  or:  pelmo-package verify --public-key HEX ZIP\n"
          "  or:  pelmo-package publish --key KEYFILE --package ZIP --version VERSION --url URL\n"
          "                             [--info TEXT] [--expires DAYS] --out FILE\n"
          "  or:  pelmo-package --help\n"
          "Makes the maker's signing key and signed update packages for PelmoUpdate.\n"
          "\n"
          "Commands:\n"
          "  keygen   writes a new private key to KEYFILE and prints its public key (HEX)\n"
          "  build    packs the files under FOLDER into the package ZIP and signs it\n"
          "  sign     signs the package ZIP (again), unless PelmoUpdate would refuse it\n"
          "  verify   checks the signature of ZIP against the public key HEX, prints the\n"
          "           version it covers, and reads every entry as PelmoUpdate does\n"
          "  publish  writes the server version file FILE that offers the package ZIP (signed\n"
          "           as VERSION) at URL, with the release notes TEXT: the package's SHA-256\n"
          "           and size, the signing time and an expiry DAYS later (7 unless given),\n"
          "           all signed with the key; PelmoUpdate refuses the offer once it expired,\n"
          "           so publish a fresh one before then\n"
          "\n"
          "build, sign and verify report, entry by entry, what PelmoUpdate would refuse\n"
          "(\"refused\") or change (\"changed\") when it installs the package.\n"
          "\n"
          "VERSION is four numbers, such as 2.0.0.0; the signature covers it.\n");
}

int Usage() {
  PrintUsage(stderr);
  return 2;
}

int Fail(const std::string& message) {
  fprintf(stderr, "pelmo-package: %s\n", message.c_str());
  return 1;
}

/// Options of the form "--name value" and the remaining words, in order. False for an option
/// without a value or given twice.
bool SplitArguments(const std::vector<std::string>& arguments,
                    std::map<std::string, std::string>* options, std::vector<std::string>* words) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i].rfind("--", 0) == 0) {
      if (i + 1 >= arguments.size()) return false;
      if (!options->emplace(arguments[i], arguments[i + 1]).second) return false;
      ++i;
    } else {
      words->push_back(arguments[i]);
    }
  }
  return true;
}

bool WriteSecretKey(const std::string& path, const PackageSecretSeed& seed, std::string* error) {
  // A key file is never replaced, and only its owner may read it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  // The seed is written like a public key, as ReadSecretKey reads it back.
  std::string text = kSecretKeyPrefix + FormatPackagePublicKey(seed) + "\n";
  bool written = fchmod(fd, 0600) == 0 &&
                 write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  sodium_memzero(text.data(), text.size());
  if (close(fd) != 0 || !written) {
    *error = "cannot write " + path;
    unlink(path.c_str());
    return false;
  }
  return true;
}

bool ReadSecretKey(const std::string& path, PackageSecretSeed* seed, std::string* error) {
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  char text[128] = {};
  size_t got = fread(text, 1, sizeof(text) - 1, file);
  fclose(file);
  std::string content(text, got);
  sodium_memzero(text, sizeof(text));
  const size_t prefix_size = sizeof(kSecretKeyPrefix) - 1;
  bool parsed = false;
  if (content.compare(0, prefix_size, kSecretKeyPrefix) == 0) {
    // The seed is written like a public key: 64 hexadecimal characters.
    auto key = ParsePackagePublicKey(content.substr(prefix_size, 64));
    if (key) {
      std::copy(key->begin(), key->end(), seed->begin());
      sodium_memzero(key->data(), key->size());
      parsed = true;
    }
  }
  sodium_memzero(content.data(), content.size());
  if (!parsed) *error = path + " is not a package key file";
  return parsed;
}

uLong DosTime(time_t time) {
  struct tm local;
  localtime_r(&time, &local);
  if (local.tm_year < 80) return (0 << 25) | (1 << 21) | (1 << 16);  // 1980-01-01 00:00
  return static_cast<uLong>(local.tm_year - 80) << 25 | static_cast<uLong>(local.tm_mon + 1) << 21 |
         static_cast<uLong>(local.tm_mday) << 16 | static_cast<uLong>(local.tm_hour) << 11 |
         static_cast<uLong>(local.tm_min) << 5 | static_cast<uLong>(local.tm_sec / 2);
}

void PutLittle(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

/// An extended timestamp ("UT") block: modification and access time in the local header, the
/// modification time alone in the central directory.
std::string TimestampBlock(const struct stat& status, bool local) {
  std::string block;
  PutLittle(&block, 0x5455, 2);
  PutLittle(&block, local ? 9 : 5, 2);
  block.push_back(3);
  PutLittle(&block, static_cast<uint32_t>(status.st_mtime), 4);
  if (local) PutLittle(&block, static_cast<uint32_t>(status.st_atime), 4);
  return block;
}

/// The ZIP writer gives the end record 16-bit entry counts and writes no ZIP64 end record
/// for more than 65,535 entries, so other readers would see only part of the package. Where
/// the counts do not fit, the end record of the archive at path (written without a comment)
/// is replaced by a ZIP64 end record, its locator, and an end record that points to them.
bool WriteZip64EndRecordIfNeeded(const std::string& path, uint64_t entries, std::string* error) {
  if (entries < 0xffff) return true;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  unsigned char end[22];
  struct stat status;
  bool done = fd >= 0 && fstat(fd, &status) == 0 && status.st_size >= 22 + 20 &&
              pread(fd, end, sizeof(end), status.st_size - 22) == 22 &&
              memcmp(end, "PK\x05\x06", 4) == 0;
  unsigned char locator[20];
  if (done && pread(fd, locator, sizeof(locator), status.st_size - 22 - 20) == 20 &&
      memcmp(locator, "PK\x06\x07", 4) == 0) {
    close(fd);
    return true;  // the writer made them itself (a directory past 4 GiB)
  }
  if (done) {
    auto little32 = [&](int at) {
      return static_cast<uint32_t>(end[at]) | static_cast<uint32_t>(end[at + 1]) << 8 |
             static_cast<uint32_t>(end[at + 2]) << 16 | static_cast<uint32_t>(end[at + 3]) << 24;
    };
    const uint64_t directory_size = little32(12), directory_offset = little32(16);
    const uint64_t record_position = static_cast<uint64_t>(status.st_size) - 22;
    std::string tail;
    auto put = [&tail](uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) tail.push_back(static_cast<char>(value >> (8 * i) & 0xff));
    };
    tail += "PK\x06\x06";
    put(44, 8);                // the size of the rest of the record
    put(kMadeByUnix | 25, 2);  // made by: Unix, ZIP 4.5
    put(45, 2);                // needed to read it: ZIP 4.5
    put(0, 4);
    put(0, 4);
    put(entries, 8);
    put(entries, 8);
    put(directory_size, 8);
    put(directory_offset, 8);
    tail += "PK\x06\x07";
    put(0, 4);
    put(record_position, 8);
    put(1, 4);
    tail += "PK\x05\x06";
    put(0, 4);
    put(0xffff, 2);
    put(0xffff, 2);
    put(directory_size, 4);
    put(directory_offset, 4);
    put(0, 2);
    done = pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(record_position)) ==
           static_cast<ssize_t>(tail.size());
  }
  if (fd >= 0 && close(fd) != 0) done = false;
  if (!done) *error = "cannot write the ZIP64 end record of " + path;
  return done;
}

class PackageBuilder {
 public:
  explicit PackageBuilder(zipFile zip) : zip_(zip) {}

  uint64_t entries() const { return entries_; }

  /// Adds everything under folder + relative, sorted by name, folders before their content.
  bool AddFolder(const std::string& root, const std::string& relative, std::string* error) {
    std::vector<std::string> names;
    if (!ListFolderSorted(root + "/" + relative, &names)) {
      *error = "cannot read " + root + "/" + relative + ": " + strerror(errno);
      return false;
    }
    for (const std::string& name : names) {
      std::string entry = relative + name;
      std::string path = root + "/" + entry;
      struct stat status;
      if (lstat(path.c_str(), &status) != 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
      }
      if (S_ISDIR(status.st_mode)) {
        if (!AddEntry(entry + "/", path, status, error) || !AddFolder(root, entry + "/", error))
          return false;
      } else if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
        // A link is packed as itself; the check before signing refuses one that leaves the
        // folder.
        if (!AddEntry(entry, path, status, error)) return false;
      } else {
        // The updater never installs special files, so the package holds none.
        *error = path + " is neither a regular file, a link nor a folder";
        return false;
      }
    }
    return true;
  }

 private:
  bool AddEntry(const std::string& name, const std::string& path, const struct stat& status,
                std::string* error) {
    const bool folder = S_ISDIR(status.st_mode);
    // Folders hold no data and a link's target is a few bytes: both are stored.
    const bool stored = folder || S_ISLNK(status.st_mode);
    zip_fileinfo info = {};
    info.dosDate = DosTime(status.st_mtime);
    info.external_fa = static_cast<uLong>(status.st_mode & 0xffff) << 16 | (folder ? 0x10 : 0) |
                       ((status.st_mode & S_IWUSR) ? 0 : 0x01);
    std::string local_extra = TimestampBlock(status, true);
    std::string central_extra = TimestampBlock(status, false);
    const bool large = status.st_size >= 0xffffffffLL;
    if (zipOpenNewFileInZip4_64(
            zip_, name.c_str(), &info, local_extra.data(), static_cast<uInt>(local_extra.size()),
            central_extra.data(), static_cast<uInt>(central_extra.size()), nullptr,
            stored ? 0 : Z_DEFLATED, stored ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8,
            Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, large ? 1 : 0) != ZIP_OK) {
      *error = "cannot add " + name;
      return false;
    }
    bool copied = true;
    if (S_ISLNK(status.st_mode)) {
      char target[4096];
      const ssize_t size = readlink(path.c_str(), target, sizeof(target));
      copied = size >= 0 && static_cast<size_t>(size) < sizeof(target) &&
               zipWriteInFileInZip(zip_, target, static_cast<unsigned>(size)) == ZIP_OK;
    } else if (!folder) {
      FILE* file = fopen(path.c_str(), "rbe");
      copied = file != nullptr;
      std::vector<char> piece(kCopyPieceSize);
      while (copied) {
        size_t got = fread(piece.data(), 1, piece.size(), file);
        if (got == 0) {
          copied = !ferror(file);
          break;
        }
        copied = zipWriteInFileInZip(zip_, piece.data(), static_cast<unsigned>(got)) == ZIP_OK;
      }
      if (file != nullptr) fclose(file);
    }
    if (zipCloseFileInZip(zip_) != ZIP_OK || !copied) {
      *error = "cannot pack " + path;
      return false;
    }
    ++entries_;
    return true;
  }

  zipFile zip_;
  uint64_t entries_ = 0;
};

int Keygen(const std::vector<std::string>& words) {
  PackageSecretSeed seed;
  PackagePublicKey public_key;
  if (!GeneratePackageKey(&seed, &public_key)) return Fail("no randomness available");
  std::string error;
  bool written = WriteSecretKey(words[0], seed, &error);
  sodium_memzero(seed.data(), seed.size());
  if (!written) return Fail(error);
  printf("%s\n", FormatPackagePublicKey(public_key).c_str());
  return 0;
}

/// Reads every entry of package through the installer's own reader and inspection, and prints
/// to out, entry by entry, what the installer would refuse or change. True when it would
/// install the package.
bool InspectForMaker(const std::string& package, FILE* out) {
  PackageReader reader;
  if (!reader.Open(package)) {
    fprintf(out, "%s: refused: %s\n", package.c_str(), reader.open_error().c_str());
    return false;
  }
  std::vector<InspectedEntry> entries;
  std::vector<PackageFinding> findings;
  const bool installable =
      InspectPackage(&reader, RealInstallFileSystem(), "", true, &entries, &findings);
  for (const PackageFinding& finding : findings) {
    const std::string where =
        finding.index < 0 ? std::string()
                          : " entry " + std::to_string(finding.index) + " (" + finding.name + ")";
    fprintf(out, "%s:%s: %s: %s\n", package.c_str(), where.c_str(),
            finding.refused ? "refused" : "changed", finding.text.c_str());
  }
  return installable;
}

int Sign(const std::string& key_file, const Version& version, const std::string& package) {
  PackageSecretSeed seed;
  std::string error;
  if (!ReadSecretKey(key_file, &seed, &error)) return Fail(error);
  // A package that the installer would refuse is never signed: it would be refused only on
  // the users' machines.
  if (!InspectForMaker(package, stderr)) {
    sodium_memzero(seed.data(), seed.size());
    return Fail(package + " would not install; it is not signed");
  }
  bool signed_package = SignPackageFile(package, seed, version, &error);
  sodium_memzero(seed.data(), seed.size());
  return signed_package ? 0 : Fail(error);
}

int Build(const std::map<std::string, std::string>& options, const Version& version) {
  auto key = options.find("--key");
  auto from = options.find("--from");
  auto out = options.find("--out");
  PackageSecretSeed seed;
  std::string error;
  // The key is read first so that a wrong key file costs no packing.
  if (!ReadSecretKey(key->second, &seed, &error)) return Fail(error);
  sodium_memzero(seed.data(), seed.size());
  // The package is made under a fresh name beside ZIP and renamed over it once signed: nothing
  // found at ZIP (a link, another user's file) is written through, and a reader of ZIP never
  // sees half a package.
  const std::string& out_path = out->second;
  std::string temporary = out_path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Fail("cannot create a file beside " + out_path + ": " + strerror(errno));
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);  // the mode a newly created ZIP gets
  // minizip opens by name: the name of the descriptor reaches the file just made, whatever
  // happens to the name beside ZIP meanwhile.
  zipFile zip = zipOpen64(("/proc/self/fd/" + std::to_string(fd)).c_str(), APPEND_STATUS_CREATE);
  bool built = zip != nullptr;
  if (!built) error = "cannot create " + temporary;
  PackageBuilder builder(zip);
  if (built) built = builder.AddFolder(from->second, "", &error);
  if (zip != nullptr && zipClose(zip, nullptr) != ZIP_OK && built) {
    built = false;
    error = "cannot write " + temporary;
  }
  close(fd);
  if (built) built = WriteZip64EndRecordIfNeeded(temporary, builder.entries(), &error);
  if (!built) {
    unlink(temporary.c_str());
    return Fail(error);
  }
  const int signed_status = Sign(key->second, version, temporary);
  if (signed_status != 0) {
    unlink(temporary.c_str());
    return signed_status;
  }
  if (rename(temporary.c_str(), out_path.c_str()) != 0) {
    const int error_number = errno;
    unlink(temporary.c_str());
    return Fail("cannot rename " + temporary + " to " + out_path + ": " + strerror(error_number));
  }
  return 0;
}

int Verify(const std::string& public_key, const std::string& package) {
  auto key = ParsePackagePublicKey(public_key);
  if (!key) return Fail("the public key must be 64 hexadecimal characters");
  std::string error;
  Version version;
  if (!VerifyPackageSignatureFile(package, *key, &version, &error))
    return Fail(package + ": " + error);
  printf("%s: signature valid, version %d.%d.%d.%d\n", package.c_str(), version[0], version[1],
         version[2], version[3]);
  if (!InspectForMaker(package, stdout)) return Fail(package + " would not install");
  return 0;
}

constexpr int64_t kDefaultOfferDays = 7;
constexpr int64_t kMaxOfferDays = 3650;
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

// The package's SHA-256 digest and size, read in pieces.
bool DigestPackage(const std::string& path, SignedOffer* offer, std::string* error) {
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> piece(kCopyPieceSize);
  offer->size = 0;
  for (size_t got; (got = fread(piece.data(), 1, piece.size(), file)) > 0;) {
    crypto_hash_sha256_update(&state, piece.data(), got);
    offer->size += got;
  }
  const bool read = !ferror(file);
  fclose(file);
  crypto_hash_sha256_final(&state, offer->sha256.data());
  if (!read) *error = "cannot read " + path;
  return read;
}

// A whole number of days from 1 to kMaxOfferDays.
std::optional<int64_t> ParseDays(const std::string& text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  int64_t days = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    days = days * 10 + (c - '0');
  }
  if (days < 1 || days > kMaxOfferDays) return std::nullopt;
  return days;
}

int Publish(const std::map<std::string, std::string>& options, const Version& version) {
  const std::string& package = options.at("--package");
  const std::string& out = options.at("--out");
  auto info = options.find("--info");
  auto expires = options.find("--expires");
  std::optional<int64_t> days =
      expires == options.end() ? kDefaultOfferDays : ParseDays(expires->second);
  if (!days) return Fail("the expiry must be a number of days from 1 to 3650");
  PackageSecretSeed seed;
  std::string error;
  if (!ReadSecretKey(options.at("--key"), &seed, &error)) return Fail(error);
  const PackagePublicKey public_key = PackagePublicKeyOf(seed);
  // The package must be the maker's, signed as the version offered: PelmoUpdate refuses any
  // other.
  Version package_version{};
  if (!VerifyPackageSignatureFile(package, public_key, &package_version, &error)) {
    sodium_memzero(seed.data(), seed.size());
    return Fail(package + ": " + error + " (sign it with this key first)");
  }
  if (package_version != version) {
    sodium_memzero(seed.data(), seed.size());
    return Fail(package + " is signed as version " + FormatVersionText(package_version) +
                ", not " + FormatVersionText(version));
  }
  SignedOffer offer;
  offer.version_text = FormatVersionText(version);
  offer.package_url = options.at("--url");
  offer.info = info == options.end() ? "" : info->second;
  offer.signed_time = static_cast<int64_t>(time(nullptr));
  offer.expires_time = offer.signed_time + *days * kSecondsPerDay;
  if (!DigestPackage(package, &offer, &error)) {
    sodium_memzero(seed.data(), seed.size());
    return Fail(error);
  }
  const std::string text = SignedServerVersionFileText(offer, seed);
  sodium_memzero(seed.data(), seed.size());
  if (text.empty()) return Fail("the signature library cannot start");
  // Each value must read back as it was signed: an INI reader drops blanks and quotes around
  // a value, sees 255 characters at most, and a line break would end it. A copy is read back
  // first, so that a refused offer leaves an earlier file at FILE as it was.
  std::string check_path = out + ".check-XXXXXX";
  int check_fd = mkostemp(check_path.data(), O_CLOEXEC);
  if (check_fd < 0) return Fail("cannot create " + check_path + ": " + strerror(errno));
  close(check_fd);
  SignedOffer read;
  const bool reads_back = ReplaceFile(check_path, text) &&
                          ReadSignedOffer(check_path, public_key, offer.signed_time, 0, &read,
                                          &error) &&
                          read.package_url == offer.package_url && read.info == offer.info;
  unlink(check_path.c_str());
  if (!reads_back) {
    return Fail("the URL or the text would not read back from the server version file (at "
                "most 255 characters, no line break, no blanks or quotes around it)");
  }
  if (!ReplaceFile(out, text)) return Fail("cannot write " + out + ": " + strerror(errno));
  printf("%s: offers %s, %llu bytes, until %lld (seconds since 1970 UTC)\n", out.c_str(),
         offer.version_text.c_str(), static_cast<unsigned long long>(offer.size),
         static_cast<long long>(offer.expires_time));
  return 0;
}

/// True when options holds exactly the given names.
bool HasExactly(const std::map<std::string, std::string>& options,
                const std::vector<std::string>& names) {
  if (options.size() != names.size()) return false;
  for (const std::string& name : names) {
    if (options.count(name) == 0) return false;
  }
  return true;
}

/// True when options holds every required name and no name beyond those and optional.
bool HasRequiredAndOptional(const std::map<std::string, std::string>& options,
                            const std::vector<std::string>& required,
                            const std::vector<std::string>& optional) {
  for (const std::string& name : required) {
    if (options.count(name) == 0) return false;
  }
  for (const auto& option : options) {
    if (std::find(required.begin(), required.end(), option.first) == required.end() &&
        std::find(optional.begin(), optional.end(), option.first) == optional.end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "--help" && argc == 2) {
    PrintUsage(stdout);
    return 0;
  }
  std::map<std::string, std::string> options;
  std::vector<std::string> words;
  if (!SplitArguments(std::vector<std::string>(argv + 2, argv + argc), &options, &words))
    return Usage();
  // Every command takes exactly its own options: a misspelt one is a mistake, never ignored.
  if (command == "keygen" && options.empty() && words.size() == 1) return Keygen(words);
  if (command == "verify" && HasExactly(options, {"--public-key"}) && words.size() == 1)
    return Verify(options["--public-key"], words[0]);
  const bool build = command == "build" && words.empty() &&
                     HasExactly(options, {"--key", "--from", "--out", "--version"});
  const bool sign =
      command == "sign" && words.size() == 1 && HasExactly(options, {"--key", "--version"});
  const bool publish = command == "publish" && words.empty() &&
                       HasRequiredAndOptional(options,
                                              {"--key", "--package", "--version", "--url", "--out"},
                                              {"--info", "--expires"});
  if (!build && !sign && !publish) return Usage();
  std::optional<Version> version = ParsePackageVersion(options["--version"]);
  if (!version) {
    fprintf(stderr, "pelmo-package: the version must be four numbers, such as 2.0.0.0\n");
    return Usage();
  }
  if (publish) return Publish(options, *version);
  return build ? Build(options, *version) : Sign(options["--key"], *version, words[0]);
}
