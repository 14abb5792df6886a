#pragma once

#include <string>

#include "download.h"
#include "installation_paths.h"
#include "version.h"

/// The steps of an update, shared by auto_mode (one after the other, with its retries) and the
/// update dialog (on its worker threads). Each gives false with the reason in *error.

/// What the server version file offers.
struct UpdateOffer {
  Version version{};        ///< the offered version
  std::string package_url;  ///< where its package lies; empty: nothing to fetch
};

/// Fetches the server version file from update_url into paths.server_version_file (one
/// attempt), reads it into *offer and deletes it.
bool FetchOffer(const std::string& update_url, const InstallationPaths& paths, UpdateOffer* offer,
                std::string* error, const DownloadProgress& progress = {});

/// Downloads the offered package to paths.package (an older package stays when this fails).
bool DownloadPackage(const UpdateOffer& offer, const InstallationPaths& paths, std::string* error,
                     const DownloadProgress& progress = {});

/// Writes the hand-over file for the package now in place; see WriteHandOverFile.
bool HandOver(const UpdateOffer& offer, const InstallationPaths& paths, std::string* error);
