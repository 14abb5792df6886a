// SPDX-License-Identifier: Apache-2.0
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
  // Only a file that did not arrive is tried again; a refused offer would be refused again.
  for (int attempt = 1;; ++attempt) {
    const OfferOutcome outcome = FetchOffer(update_url, paths, &offer, error);
    if (outcome == OfferOutcome::kOffered) break;
    if (outcome == OfferOutcome::kRefused || attempt == kServerVersionAttempts) return false;
    std::this_thread::sleep_for(TestRetryPause().value_or(kServerVersionRetryPause));
  }
  *offered = offer.version;
  if (!IsNewerVersion(*installed, offer.version) || offer.package_url.empty()) return true;
  return DownloadPackage(offer, paths, error) && HandOver(offer, paths, error);
}
