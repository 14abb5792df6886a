#include "update_check.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "download.h"
#include "hand_over.h"
#include "settings.h"

struct UpdateCheck::Mailbox {
  PostToOwner post;
  /// Set by the owner only; the workers read it to give up their downloads.
  std::atomic<bool> abandoned{false};
  /// Read and written on the owning thread only; null once the check is abandoned.
  UpdateCheck* owner = nullptr;
  /// The latest package progress; one UM_PACKAGE_PROGRESS at a time is queued for it.
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> progress_queued{false};

  static void Send(const std::shared_ptr<Mailbox>& mailbox, UpdateMessage message, int result,
                   std::string path = {}) {
    mailbox->post([mailbox, message, result, path = std::move(path)] {
      if (mailbox->owner != nullptr) mailbox->owner->OnMessage(message, result, path);
    });
  }
};

const char* UpdateStageText(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::kOpened:
      return "静态";
    case UpdateStage::kFetchingVersionFile:
      return "正在获取升级信息…";
    case UpdateStage::kVersionFileFailed:
      return "获取升级信息失败";
    case UpdateStage::kUpToDate:
      return "当前已是最新版本。";
    case UpdateStage::kDownloading:
      return "正在下载新版本…";
    case UpdateStage::kDownloaded:
      return "新版本已下载，将在下次启动浏览器时安装。";
    case UpdateStage::kDownloadFailed:
      return "下载失败，请稍后重试。";
  }
  return "";
}

UpdateCheck::UpdateCheck(UpdateCheckSettings settings, PostToOwner post,
                         UpdateCheckObserver* observer)
    : m_settings(std::move(settings)),
      m_mailbox(std::make_shared<Mailbox>()),
      m_observer(observer),
      m_strPackagePath(m_settings.package_path) {
  m_mailbox->post = std::move(post);
  m_mailbox->owner = this;
}

UpdateCheck::~UpdateCheck() {
  Abandon();
}

void UpdateCheck::Start() {
  m_nLocalVersion = ReadLocalVersion(m_settings.config_path);
  SetStage(UpdateStage::kFetchingVersionFile);
  try {
    m_versionFileThread = std::thread(VersionFileWorker, m_mailbox, m_settings.update_url,
                                      m_settings.folder + "UpdateConfig.cfg", m_settings.seconds);
  } catch (const std::system_error&) {
    SetStage(UpdateStage::kVersionFileFailed);
  }
}

void UpdateCheck::Abandon() {
  m_mailbox->abandoned = true;
  m_mailbox->owner = nullptr;
  if (m_versionFileThread.joinable()) m_versionFileThread.join();
  if (m_packageThread.joinable()) m_packageThread.join();
}

void UpdateCheck::VersionFileWorker(std::shared_ptr<Mailbox> mailbox, std::string url,
                                    std::string path, int seconds) {
  Mailbox* box = mailbox.get();
  int result = DownloadFile(url, path, seconds, kMaxVersionFileBytes,
                            [box](uint64_t, uint64_t) { return !box->abandoned.load(); });
  Mailbox::Send(mailbox, UM_VERSION_FILE_READY, result, result == 1 ? path : std::string());
}

void UpdateCheck::PackageWorker(std::shared_ptr<Mailbox> mailbox, std::string url, std::string path,
                                int seconds) {
  Mailbox* box = mailbox.get();
  auto progress = [&mailbox, box](uint64_t received, uint64_t total) {
    box->received = received;
    box->total = total;
    if (!box->progress_queued.exchange(true)) Mailbox::Send(mailbox, UM_PACKAGE_PROGRESS, 0);
    return !box->abandoned.load();
  };
  int result = DownloadFile(url, path, seconds, MaxPackageBytes(), progress);
  Mailbox::Send(mailbox, UM_PACKAGE_DOWNLOADED, result);
}

void UpdateCheck::OnMessage(UpdateMessage message, int result, const std::string& path) {
  switch (message) {
    case UM_VERSION_FILE_READY:
      OnVersionFileReady(result == 1, path);
      break;
    case UM_PACKAGE_DOWNLOADED:
      OnPackageDownloaded(result);
      break;
    case UM_PACKAGE_PROGRESS:
      OnPackageProgress();
      break;
  }
}

void UpdateCheck::OnVersionFileReady(bool fetched, const std::string& path) {
  if (!fetched) {
    SetStage(UpdateStage::kVersionFileFailed);
    return;
  }
  std::string info;
  ReadServerVersionFile(path, &m_nServerVersion, &m_strPackageUrl, &info);
  unlink(path.c_str());
  if (!IsNewerVersion(m_nLocalVersion, m_nServerVersion)) {
    SetStage(UpdateStage::kUpToDate);
    return;
  }
  // A newer version without a package to fetch cannot be had now.
  if (m_strPackageUrl.empty()) {
    SetStage(UpdateStage::kDownloadFailed);
    return;
  }
  SetStage(UpdateStage::kDownloading);
  try {
    m_packageThread = std::thread(PackageWorker, m_mailbox, m_strPackageUrl, m_strPackagePath,
                                  m_settings.seconds);
  } catch (const std::system_error&) {
    SetStage(UpdateStage::kDownloadFailed);
  }
}

void UpdateCheck::OnPackageDownloaded(int result) {
  // Without the hand-over file the package would never be installed: that is a failure too.
  bool handed_over = result == 1 && WriteHandOverFile(m_settings.folder, m_nServerVersion);
  SetStage(handed_over ? UpdateStage::kDownloaded : UpdateStage::kDownloadFailed);
}

void UpdateCheck::OnPackageProgress() {
  m_mailbox->progress_queued = false;
  if (m_stage != UpdateStage::kDownloading) return;
  m_observer->OnPackageProgress(m_mailbox->received, m_mailbox->total);
}

void UpdateCheck::SetStage(UpdateStage stage) {
  m_stage = stage;
  m_observer->OnStageChanged(stage);
}
