#include "update_flow.h"

#include <unistd.h>

#include "hand_over.h"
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

bool FetchOffer(const std::string& update_url, const InstallationPaths& paths, UpdateOffer* offer,
                std::string* error, const DownloadProgress& progress) {
  DownloadOptions options = UpdateDownloadOptions(kMaxVersionFileBytes);
  options.deadline_seconds = VersionFileDeadlineSeconds();
  if (!DownloadFile(update_url, paths.server_version_file, options, progress, error)) {
    *error = "server version file: " + *error;
    return false;
  }
  std::string info;
  ReadServerVersionFile(paths.server_version_file, &offer->version, &offer->package_url, &info);
  unlink(paths.server_version_file.c_str());
  return true;
}

bool DownloadPackage(const UpdateOffer& offer, const InstallationPaths& paths, std::string* error,
                     const DownloadProgress& progress) {
  if (DownloadFile(offer.package_url, paths.package, UpdateDownloadOptions(MaxPackageBytes()),
                   progress, error)) {
    return true;
  }
  *error = "package: " + *error;
  return false;
}

bool HandOver(const UpdateOffer& offer, const InstallationPaths& paths, std::string* error) {
  if (WriteHandOverFile(paths.hand_over, offer.version)) return true;
  *error = "cannot write the hand-over file " + paths.hand_over;
  return false;
}
