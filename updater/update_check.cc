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
    case UpdateStage::kPackageManaged:
      return "此安装由系统的软件包管理器更新。";
  }
  return "";
}

UpdateCheck::UpdateCheck(UpdateCheckSettings settings, PostToOwner post,
                         UpdateCheckObserver* observer)
    : settings_(std::move(settings)),
      mailbox_(std::make_shared<Mailbox>()),
      observer_(observer),
      m_strPackagePath(settings_.package_path) {
  mailbox_->post = std::move(post);
  mailbox_->owner = this;
}

UpdateCheck::~UpdateCheck() {
  Abandon();
}

void UpdateCheck::Start() {
  m_nLocalVersion = ReadLocalVersion(settings_.config_path);
  SetStage(UpdateStage::kFetchingVersionFile);
  try {
    version_file_thread_ = std::thread(VersionFileWorker, mailbox_, settings_.update_url,
                                       settings_.folder + "UpdateConfig.cfg", settings_.seconds);
  } catch (const std::system_error&) {
    SetStage(UpdateStage::kVersionFileFailed);
  }
}

void UpdateCheck::Abandon() {
  mailbox_->abandoned = true;
  mailbox_->owner = nullptr;
  if (version_file_thread_.joinable()) version_file_thread_.join();
  if (package_thread_.joinable()) package_thread_.join();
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
    package_thread_ =
        std::thread(PackageWorker, mailbox_, m_strPackageUrl, m_strPackagePath, settings_.seconds);
  } catch (const std::system_error&) {
    SetStage(UpdateStage::kDownloadFailed);
  }
}

void UpdateCheck::OnPackageDownloaded(int result) {
  // Without the hand-over file the package would never be installed: that is a failure too.
  bool handed_over = result == 1 && WriteHandOverFile(settings_.folder, m_nServerVersion);
  SetStage(handed_over ? UpdateStage::kDownloaded : UpdateStage::kDownloadFailed);
}

void UpdateCheck::OnPackageProgress() {
  mailbox_->progress_queued = false;
  if (stage_ != UpdateStage::kDownloading) return;
  observer_->OnPackageProgress(mailbox_->received, mailbox_->total);
}

void UpdateCheck::SetStage(UpdateStage stage) {
  stage_ = stage;
  observer_->OnStageChanged(stage);
}
