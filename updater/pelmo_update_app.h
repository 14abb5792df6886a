// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "version.h"

/// The updater's application object: paths of the installation folder and the versions of
/// the running flow. One per process.
class CPelmoUpdateApp {
 public:
  /// Runs the whole program for the given arguments (argv[0] excluded) and returns the exit
  /// status.
  int InitInstance(const std::vector<std::string>& arguments);

  Version m_nLocalVersion{};     ///< installed version, read by auto_mode
  Version m_nServerVersion{};    ///< version offered by the server, read by auto_mode
  std::string m_strUpdateUrl;    ///< "Url" of section "Update" of the local configuration
  std::string m_strPackagePath;  ///< m_strFolder + "update.zip"
  std::string m_strConfigPath;   ///< m_strFolder + "Resource/Update.cfg"
  std::string m_strFolder;       ///< the installation folder, with its trailing "/"
};

/// The command word: the first non-empty argument that begins with neither "-" nor "/" (those
/// are switches and are ignored); empty when there is none.
std::string CommandWord(const std::vector<std::string>& arguments);
