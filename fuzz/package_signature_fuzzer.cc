// SPDX-License-Identifier: Apache-2.0
// The package signature check over any file, and the version text it reads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "package_signature.h"
#include "write_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The seeds are signed with the key of the zero seed, so that mutations start from a valid
  // signature.
  static const PackagePublicKey key = PackagePublicKeyOf(PackageSecretSeed{});
  int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (WriteAll(fd, reinterpret_cast<const char*>(data), size)) {
    Version version{};
    std::string error;
    if (!VerifyPackageSignature(fd, key, &version, &error) && error.empty()) abort();
  }
  close(fd);
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<Version> version = ParsePackageVersion(text);
  if (version && text.size() > 4 * 11 + 3) abort();
  return 0;
}
