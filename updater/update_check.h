#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "version.h"

/// The update check behind the dialog, free of any window: fetch the server version file,
/// compare it with the installed version, download the package with progress, leave the
/// hand-over file. The two downloads run on worker threads of their own; their results reach
/// the check only as messages run on the thread that owns it (the main loop).

/// Where the check stands; each stage has the text line the dialog shows.
enum class UpdateStage {
  kOpened,  ///< nothing started yet
  kFetchingVersionFile,
  kVersionFileFailed,  ///< the server version file could not be fetched
  kUpToDate,           ///< the server offers nothing newer
  kDownloading,        ///< the package is on its way
  kDownloaded,         ///< package in place and hand-over file written
  kDownloadFailed,
  kPackageManaged,  ///< never started: the system's package manager updates this installation
};

/// The text line for a stage (UTF-8).
const char* UpdateStageText(UpdateStage stage);

/// Messages from the workers to the check, numbered as the dialog's private window messages.
enum UpdateMessage : int {
  UM_VERSION_FILE_READY = 1324,
  UM_PACKAGE_DOWNLOADED = 1424,
  UM_PACKAGE_PROGRESS = 1425,
};

/// Runs a task on the thread that owns the check, later; callable from any thread.
using PostToOwner = std::function<void(std::function<void()> task)>;

/// Told of what the check does, always on the owning thread, never after Abandon().
class UpdateCheckObserver {
 public:
  virtual ~UpdateCheckObserver() = default;
  virtual void OnStageChanged(UpdateStage stage) = 0;
  /// total is 0 while the size is unknown.
  virtual void OnPackageProgress(uint64_t received, uint64_t total) = 0;
};

/// Paths and address the check works with, taken from the application object.
struct UpdateCheckSettings {
  std::string update_url;    ///< URL of the server version file ("Url" of the configuration)
  std::string config_path;   ///< local configuration file, for the installed version
  std::string folder;        ///< installation folder, ending with "/"
  std::string package_path;  ///< destination of the package ("update.zip")
  int seconds = 10;          ///< time-out of each download
};

class UpdateCheck {
 public:
  /// The observer must outlive the check or Abandon().
  UpdateCheck(UpdateCheckSettings settings, PostToOwner post, UpdateCheckObserver* observer);
  /// Abandons the check.
  ~UpdateCheck();
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;

  /// Starts VersionFileWorker. Call once.
  void Start();

  /// Stops the check: a running download is abandoned (it leaves no file of its own), the
  /// workers are waited for, and neither the observer nor the check is called again, also not
  /// by messages still queued. Idempotent.
  void Abandon();

  UpdateStage stage() const { return stage_; }

 private:
  /// What the workers and the queued messages share with the check; outlives the check.
  struct Mailbox;

  static void VersionFileWorker(std::shared_ptr<Mailbox> mailbox, std::string url, std::string path,
                                int seconds);
  static void PackageWorker(std::shared_ptr<Mailbox> mailbox, std::string url, std::string path,
                            int seconds);

  /// Runs on the owning thread for each message a worker sent. For UM_VERSION_FILE_READY,
  /// result tells whether the file was fetched and path names it; for UM_PACKAGE_DOWNLOADED,
  /// result is DownloadFile's.
  void OnMessage(UpdateMessage message, int result, const std::string& path);
  void OnVersionFileReady(bool fetched, const std::string& path);
  void OnPackageDownloaded(int result);
  void OnPackageProgress();
  void SetStage(UpdateStage stage);

  UpdateCheckSettings settings_;
  std::shared_ptr<Mailbox> mailbox_;
  UpdateCheckObserver* observer_;
  UpdateStage stage_ = UpdateStage::kOpened;
  Version m_nLocalVersion{};
  Version m_nServerVersion{};
  std::string m_strPackageUrl;
  std::string m_strPackagePath;
  std::thread version_file_thread_;
  std::thread package_thread_;
};
