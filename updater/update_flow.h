// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

#include "download.h"
#include "installation_paths.h"
#include "server_offer.h"
#include "version.h"

/// The steps of an update, shared by auto_mode (one after the other, with its retries) and the
/// update dialog (on its worker threads). Each gives false with the reason in *error.

/// What the server version file offers.
struct UpdateOffer {
  Version version{};        ///< the offered version
  std::string package_url;  ///< where its package lies; empty: nothing to fetch
  /// With the maker's package key: the checked offer, whose package is exactly the signed one.
  std::optional<SignedOffer> signed_offer;
};

/// How fetching the offer ended.
enum class OfferOutcome {
  kOffered,     ///< fetched and read (with the maker's key: signed, fresh and no replay)
  kNotFetched,  ///< the server version file did not arrive
  kRefused,     ///< it arrived, but with the maker's key set it is no valid offer of the maker
};

/// Fetches the server version file from update_url into paths.server_version_file (one
/// attempt), reads it into *offer and deletes it. With the maker's package key
/// (MakerPackagePublicKey) only a signed offer counts (ReadSignedOffer: not expired, not
/// signed before the newest offer accepted), and its signing time is kept in the local
/// configuration file; without a key the file is read as it always was.
OfferOutcome FetchOffer(const std::string& update_url, const InstallationPaths& paths,
                        UpdateOffer* offer, std::string* error,
                        const DownloadProgress& progress = {});

/// Downloads the offered package to paths.package (an older package stays when this fails).
/// A signed offer's package must be exactly the one signed (size and SHA-256, checked before
/// anything else) and must carry the maker's signature of the offered version.
bool DownloadPackage(const UpdateOffer& offer, const InstallationPaths& paths, std::string* error,
                     const DownloadProgress& progress = {});

/// Writes the hand-over file for the package now in place; see WriteHandOverFile.
bool HandOver(const UpdateOffer& offer, const InstallationPaths& paths, std::string* error);
