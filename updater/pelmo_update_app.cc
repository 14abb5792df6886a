// SPDX-License-Identifier: Apache-2.0
#include "pelmo_update_app.h"

#include <unistd.h>

#include <string>

#include "auto_mode.h"
#include "diagnostic_log.h"
#include "download.h"
#include "install_journal.h"
#include "installation_paths.h"
#include "package_managed.h"
#include "process_mode.h"
#include "profile.h"
#include "program_folder.h"
#include "single_instance.h"
#include "ui_mode.h"

namespace {

constexpr char kProgramName[] = "PelmoUpdate";

}  // namespace

std::string CommandWord(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument.empty() || argument[0] == '-' || argument[0] == '/') continue;
    return argument;
  }
  return std::string();
}

int CPelmoUpdateApp::InitInstance(const std::vector<std::string>& arguments) {
  const std::string word = CommandWord(arguments);
  SingleInstanceLock lock(kProgramName);
  if (lock.state() == SingleInstanceLock::State::kHeldElsewhere) return 0;

  m_strFolder = ProgramFolder();
  const InstallationPaths paths = InstallationPaths::In(m_strFolder);
  m_strConfigPath = paths.local_config;
  m_strPackagePath = paths.package;
  std::string error;
  // A folder that the package manager owns, or that this user cannot write, is updated by the
  // system: no mode fetches, writes or installs anything there, not even as root.
  if (!m_strFolder.empty() && IsPackageManaged(m_strFolder)) {
    if (word == "ui_mode" && !RunUiMode(paths, "", UiModeSituation::kPackageManaged, &error)) {
      LogFailedRun(word, error);
    }
    return 0;
  }
  // Nothing is written in the folder without its own lock, which only the folder's owner can
  // take: the per-user lock above may sit in a shared folder where another user made its file
  // first (it is then not ours and not taken), and must not be what keeps two runs apart.
  const InstallationLock installation_lock(m_strFolder, paths.lock);
  if (installation_lock.state() == SingleInstanceLock::State::kHeldElsewhere) return 0;
  if (installation_lock.state() != SingleInstanceLock::State::kHeld) {
    LogFailedRun(word, "nothing done without the installation folder's lock: " +
                           installation_lock.problem());
    return 0;
  }
  // An installation that an earlier run left half done is finished or undone first.
  if (RecoverInstallation(m_strFolder, m_strConfigPath) == RecoveryResult::kStuck) {
    LogFailedRun(word, "an interrupted installation could be neither finished nor undone yet");
  }
  // A run that was killed leaves its temporaries behind; only the lock holder removes them,
  // since another instance's download would lose its own.
  for (const std::string& path :
       {paths.package, paths.server_version_file, paths.hand_over, paths.local_config}) {
    RemoveLeftoverTemporaries(path);
  }
  m_strUpdateUrl = ReadProfileText(kUpdateSection, "Url", "", m_strConfigPath);

  bool done = true;
  if (word == "auto_mode") {
    done = RunAutoMode(paths, m_strUpdateUrl, &m_nLocalVersion, &m_nServerVersion, &error);
  } else if (word == "ui_mode") {
    done = RunUiMode(paths, m_strUpdateUrl, UiModeSituation::kSelfUpdating, &error);
  } else if (word == "process_mode") {
    done = RunProcessMode(paths, &error);
  }
  if (!done) LogFailedRun(word, error);
  return 0;
}
