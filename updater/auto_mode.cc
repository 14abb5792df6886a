#include "auto_mode.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "download.h"
#include "hand_over.h"
#include "pelmo_update_app.h"
#include "settings.h"
#include "test_hooks.h"
#include "version.h"

namespace {

constexpr int kDownloadTimeoutSeconds = 10;
constexpr int kServerVersionAttempts = 3;

// The pause between two attempts to fetch the server version file; a test build may shorten it.
std::chrono::milliseconds RetryPause() {
  return TestRetryPause().value_or(std::chrono::milliseconds(10000));
}

}  // namespace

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
