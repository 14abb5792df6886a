#include "pelmo_update_app.h"

#include <unistd.h>

#include <string>

#include "auto_mode.h"
#include "download.h"
#include "install_journal.h"
#include "package_managed.h"
#include "process_mode.h"
#include "profile.h"
#include "single_instance.h"
#include "ui_mode.h"

namespace {

constexpr char kProgramName[] = "PelmoUpdate";

// The folder of the running program with its trailing "/"; empty when it cannot be found.
std::string ProgramFolder() {
  std::string path(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return std::string();
  path.resize(static_cast<size_t>(length));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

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
  m_strConfigPath = m_strFolder + "Resource/Update.cfg";
  m_strPackagePath = m_strFolder + "update.zip";
  // A folder that the package manager owns, or that this user cannot write, is updated by the
  // system: no mode fetches, writes or installs anything there, not even as root.
  if (!m_strFolder.empty() && IsPackageManaged(m_strFolder)) {
    if (word == "ui_mode") RunUiMode(*this, UiModeSituation::kPackageManaged);
    return 0;
  }
  // An installation that an earlier run left half done is finished or undone first.
  if (!m_strFolder.empty()) RecoverInstallation(m_strFolder, m_strConfigPath);
  // A run that was killed leaves its temporaries behind; only the lock holder removes them,
  // since another instance's download would lose its own.
  if (lock.state() == SingleInstanceLock::State::kHeld && !m_strFolder.empty()) {
    for (const std::string& path : {m_strPackagePath, m_strFolder + "UpdateConfig.cfg",
                                    m_strFolder + "update.tmp", m_strConfigPath}) {
      RemoveLeftoverTemporaries(path);
    }
  }
  m_strUpdateUrl = ReadProfileText("Update", "Url", "", m_strConfigPath);

  if (word == "auto_mode") {
    RunAutoMode(*this);
  } else if (word == "ui_mode") {
    RunUiMode(*this, UiModeSituation::kSelfUpdating);
  } else if (word == "process_mode") {
    RunProcessMode(*this);
  }
  return 0;
}
