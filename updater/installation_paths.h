// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

/// The files of an installation folder that PelmoUpdate reads and writes, each named once here.
struct InstallationPaths {
  /// The paths in folder, which ends with "/" (empty: the current folder).
  static InstallationPaths In(const std::string& folder);

  std::string folder;               ///< the installation folder, with its trailing "/"
  std::string local_config;         ///< "Resource/Update.cfg": the server version file's URL and
                                    ///< the installed version
  std::string server_version_file;  ///< "UpdateConfig.cfg": fetched, read, then deleted
  std::string hand_over;            ///< "update.tmp": a downloaded package waits to be installed
  std::string package;              ///< "update.zip"
  std::string attachment;           ///< "Attach.dat": the package's program, run once installed
  std::string browser;              ///< "Pelmo", started after an installation
  std::string lock;                 ///< "PelmoUpdate.lock": held by the run that may write
                                    ///< here, present only while a run holds it
};
