// SPDX-License-Identifier: Apache-2.0
#include "installation_paths.h"

// Joins names to the folder by plain concatenation, without checking the disk or adding a
// separator: "/opt/p" without its slash would give "/opt/pupdate.tmp", outside the folder.
InstallationPaths InstallationPaths::In(const std::string& folder) {
  InstallationPaths paths;
  paths.folder = folder;
  paths.local_config = folder + "Resource/Update.cfg";
  paths.server_version_file = folder + "UpdateConfig.cfg";
  paths.hand_over = folder + "update.tmp";
  paths.package = folder + "update.zip";
  paths.attachment = folder + "Attach.dat";
  paths.browser = folder + "Pelmo";
  paths.lock = folder + "PelmoUpdate.lock";
  return paths;
}
