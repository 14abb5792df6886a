// SPDX-License-Identifier: Apache-2.0
#include "update_flow.h"

#include <unistd.h>

#include <ctime>

#include "hand_over.h"
#include "package_signature.h"
#include "settings.h"

namespace {

// What every download of the update keeps to: the time-out, the rate floor and the trusted
// certificates of the settings.
DownloadOptions UpdateDownloadOptions(uint64_t max_bytes) {
  DownloadOptions options;
  options.seconds = kDownloadTimeoutSeconds;
  options.max_bytes = max_bytes;
  options.min_bytes_per_second = MinDownloadRate();
  options.ca_file = CaFile();
  return options;
}

}  // namespace

OfferOutcome FetchOffer(const std::string& update_url, const InstallationPaths& paths,
                        UpdateOffer* offer, std::string* error,
                        const DownloadProgress& progress) {
  DownloadOptions options = UpdateDownloadOptions(kMaxVersionFileBytes);
  // Set for this small file only; DownloadPackage leaves the field at its default, so a long
  // package download isn't held to this limit.
  options.deadline_seconds = VersionFileDeadlineSeconds();
  if (!DownloadFile(update_url, paths.server_version_file, options, progress, error)) {
    *error = "server version file: " + *error;
    return OfferOutcome::kNotFetched;
  }
  const std::optional<PackagePublicKey> key = MakerPackagePublicKey();
  // Stays kOffered whenever no key is set, whatever the file holds; only a failed signed read
  // below changes it.
  OfferOutcome outcome = OfferOutcome::kOffered;
  if (!key) {
    std::string info;
    ReadServerVersionFile(paths.server_version_file, &offer->version, &offer->package_url, &info);
  } else {
    SignedOffer signed_offer;
    // The kept time must be read before KeepAcceptedOfferTime runs, so that this offer is compared
    // with earlier ones and not with itself.
    if (ReadSignedOffer(paths.server_version_file, *key, std::time(nullptr),
                        ReadAcceptedOfferTime(paths.local_config), &signed_offer, error)) {
      offer->version = *ParsePackageVersion(signed_offer.version_text);
      offer->package_url = signed_offer.package_url;
      // Its presence is what makes DownloadPackage check size, hash and signature. A refused offer
      // leaves *offer untouched.
      offer->signed_offer = signed_offer;
      // Kept so that no older offer counts again; a file that cannot take it leaves the
      // expiry as the bound of a replay.
      KeepAcceptedOfferTime(paths.local_config, signed_offer.signed_time);
    } else {
      *error = "server version file refused: " + *error;
      outcome = OfferOutcome::kRefused;
    }
  }
  // Reached by accepted and refused offers alike, once nothing reads the file any more.
  unlink(paths.server_version_file.c_str());
  return outcome;
}

bool DownloadPackage(const UpdateOffer& offer, const InstallationPaths& paths, std::string* error,
                     const DownloadProgress& progress) {
  DownloadOptions options = UpdateDownloadOptions(MaxPackageBytes());
  if (offer.signed_offer) {
    const SignedOffer& signed_offer = *offer.signed_offer;
    // Refused before any request is made. A size equal to the bound passes: with a bound of 1000,
    // 1000 goes on and 1001 stops here.
    if (signed_offer.size > options.max_bytes) {
      *error = "package: the offered package of " + std::to_string(signed_offer.size) +
               " bytes is over the bound of " + std::to_string(options.max_bytes);
      return false;
    }
    options.expected = ExpectedBody{signed_offer.size, signed_offer.sha256};
    const std::optional<PackagePublicKey> key = MakerPackagePublicKey();
    // The lambda holds copies of the key and version, so it doesn't depend on the lifetime of
    // offer.
    const Version offered = offer.version;
    // Whatever the offer says, the package's own signature names its version: they must agree.
    options.accept = [key, offered](const std::string& temporary, std::string* why) {
      Version package_version{};
      // The key is looked up afresh for this download; if there is none now, the package is
      // refused rather than accepted unchecked.
      if (!key || !VerifyPackageSignatureFile(temporary, *key, &package_version, why)) {
        if (!key) *why = "no package key";
        return false;
      }
      if (package_version == offered) return true;
      *why = "the package is signed as version " + FormatVersionText(package_version) +
             ", the offer names " + FormatVersionText(offered);
      return false;
    };
  }
  if (DownloadFile(offer.package_url, paths.package, options, progress, error)) return true;
  *error = "package: " + *error;
  return false;
}

bool HandOver(const UpdateOffer& offer, const InstallationPaths& paths, std::string* error) {
  // Call only after DownloadPackage gave true: the file announces a waiting package, and nothing
  // here checks that paths.package exists.
  if (WriteHandOverFile(paths.hand_over, offer.version)) return true;
  *error = "cannot write the hand-over file " + paths.hand_over;
  return false;
}
