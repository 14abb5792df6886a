#include "pelmo_update_app.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "download.h"
#include "hand_over.h"
#include "install_journal.h"
#include "process_mode.h"
#include "profile.h"
#include "settings.h"
#include "single_instance.h"
#include "ui_mode.h"

namespace {

constexpr char kProgramName[] = "PelmoUpdate";
constexpr int kDownloadTimeoutSeconds = 10;
constexpr int kServerVersionAttempts = 3;

// The pause between two attempts to fetch the server version file. Tests shorten it through
// PELMO_UPDATE_TEST_RETRY_PAUSE_MS; nothing else sets that variable.
std::chrono::milliseconds RetryPause() {
  const char* text = std::getenv("PELMO_UPDATE_TEST_RETRY_PAUSE_MS");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    long milliseconds = std::strtol(text, &end, 10);
    if (*end == '\0' && milliseconds >= 0) return std::chrono::milliseconds(milliseconds);
  }
  return std::chrono::milliseconds(10000);
}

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
    RunUiMode(*this);
  } else if (word == "process_mode") {
    RunProcessMode(*this);
  }
  return 0;
}

void RunAutoMode(CPelmoUpdateApp& app) {
  app.m_nLocalVersion = ReadLocalVersion(app.m_strConfigPath);
  const std::string server_version_file = app.m_strFolder + "UpdateConfig.cfg";
  bool fetched = false;
  for (int attempt = 1; attempt <= kServerVersionAttempts && !fetched; ++attempt) {
    fetched = DownloadFile(app.m_strUpdateUrl, server_version_file, kDownloadTimeoutSeconds,
                           kMaxVersionFileBytes) == 1;
    if (!fetched && attempt < kServerVersionAttempts) std::this_thread::sleep_for(RetryPause());
  }
  if (!fetched) return;

  std::string package_url, info;
  ReadServerVersionFile(server_version_file, &app.m_nServerVersion, &package_url, &info);
  unlink(server_version_file.c_str());
  if (!IsNewerVersion(app.m_nLocalVersion, app.m_nServerVersion)) return;
  if (package_url.empty()) return;
  if (DownloadFile(package_url, app.m_strPackagePath, kDownloadTimeoutSeconds, MaxPackageBytes()) !=
      1) {
    return;
  }
  WriteHandOverFile(app.m_strFolder, app.m_nServerVersion);
}
