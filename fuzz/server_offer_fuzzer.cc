// SPDX-License-Identifier: Apache-2.0
// The signed server version file: any file read as an offer of the maker's key. An offer that
// is taken must be one the key signed, fresh at the time given, and must sign again to itself.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "package_signature.h"
#include "server_offer.h"
#include "write_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The seeds are signed with the key of the zero seed, at times around this one.
  static const PackageSecretSeed seed{};
  static const PackagePublicKey key = PackagePublicKeyOf(seed);
  constexpr int64_t kNow = 1800000000;
  constexpr int64_t kNotBefore = 1700000000;
  int fd = memfd_create("offer", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (WriteAll(fd, reinterpret_cast<const char*>(data), size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    SignedOffer offer;
    std::string error;
    if (ReadSignedOffer(path, key, kNow, kNotBefore, &offer, &error)) {
      FuzzCheck(offer.expires_time > kNow && offer.signed_time >= kNotBefore, "server_offer",
                "an offer past its expiry or before the accepted one was taken");
      FuzzCheck(ParsePackageVersion(offer.version_text).has_value(), "server_offer",
                "an offer without four numbers was taken");
      // Signed again, it reads back to the same offer.
      const std::string again = SignedServerVersionFileText(offer, seed);
      FuzzCheck(ftruncate(fd, 0) == 0 && pwrite(fd, again.data(), again.size(), 0) ==
                                             static_cast<ssize_t>(again.size()),
                "server_offer", "cannot write the file again");
      SignedOffer reread;
      FuzzCheck(ReadSignedOffer(path, key, kNow, kNotBefore, &reread, &error) &&
                    OfferSigningText(reread) == OfferSigningText(offer),
                "server_offer", "a taken offer does not read back when written again");
    } else {
      FuzzCheck(!error.empty(), "server_offer", "a refusal without a reason");
    }
  }
  close(fd);
  return 0;
}
