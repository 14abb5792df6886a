#include "auto_mode.h"

#include <chrono>
#include <thread>

#include "settings.h"
#include "test_hooks.h"
#include "update_flow.h"

bool RunAutoMode(const InstallationPaths& paths, const std::string& update_url, Version* installed,
                 Version* offered, std::string* error) {
  *installed = ReadLocalVersion(paths.local_config);
  UpdateOffer offer;
  for (int attempt = 1; !FetchOffer(update_url, paths, &offer, error); ++attempt) {
    if (attempt == kServerVersionAttempts) return false;
    std::this_thread::sleep_for(TestRetryPause().value_or(kServerVersionRetryPause));
  }
  *offered = offer.version;
  if (!IsNewerVersion(*installed, offer.version) || offer.package_url.empty()) return true;
  return DownloadPackage(offer, paths, error) && HandOver(offer, paths, error);
}
