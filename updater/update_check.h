// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "installation_paths.h"
#include "update_flow.h"
#include "version.h"

/// The update check behind the dialog, free of any window: the steps of update_flow.h on worker
/// threads of their own, whose results reach the check only as messages run on the thread that
/// owns it (the main loop).

/// Where the check stands; each stage has the text line the dialog shows.
enum class UpdateStage {
  kOpened,  ///< nothing started yet
  kFetchingVersionFile,
  kVersionFileFailed,  ///< the server version file could not be fetched
  kOfferRefused,       ///< it was fetched, but is no valid offer of the maker: no check made
  kUpToDate,           ///< the server offers nothing newer
  kDownloading,        ///< the package is on its way
  kDownloaded,         ///< package in place and hand-over file written
  kDownloadFailed,
  kPackageManaged,  ///< never started: the system's package manager updates this installation
};

/// The text line for a stage (UTF-8, from user_texts.h).
const char* UpdateStageText(UpdateStage stage);

/// Messages from the workers to the check.
enum UpdateMessage : int {
  UM_VERSION_FILE_READY,  ///< the server version file was fetched and read, or not
  UM_PACKAGE_DOWNLOADED,  ///< the package download ended
  UM_PACKAGE_PROGRESS,    ///< more of the package arrived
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

/// What the check works with.
struct UpdateCheckSettings {
  std::string update_url;   ///< URL of the server version file ("Url" of the configuration)
  InstallationPaths paths;  ///< the installation's files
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
  /// Why the check failed (kVersionFileFailed, kOfferRefused, kDownloadFailed); empty
  /// otherwise.
  const std::string& failure() const { return failure_; }

 private:
  /// What the workers and the queued messages share with the check; outlives the check.
  struct Mailbox;
  /// What a worker hands the check.
  struct WorkerResult {
    bool ok = false;
    std::string error;  ///< why it failed
    UpdateOffer offer;  ///< for UM_VERSION_FILE_READY
    OfferOutcome outcome = OfferOutcome::kNotFetched;  ///< for UM_VERSION_FILE_READY
  };

  static void VersionFileWorker(std::shared_ptr<Mailbox> mailbox, UpdateCheckSettings settings);
  static void PackageWorker(std::shared_ptr<Mailbox> mailbox, UpdateOffer offer,
                            InstallationPaths paths);

  /// Runs on the owning thread for each message a worker sent.
  void OnMessage(UpdateMessage message, const WorkerResult& result);
  void OnVersionFileReady(const WorkerResult& result);
  void OnPackageDownloaded(const WorkerResult& result);
  void OnPackageProgress();
  void SetStage(UpdateStage stage);
  void Fail(UpdateStage stage, const std::string& why);

  UpdateCheckSettings settings_;
  std::shared_ptr<Mailbox> mailbox_;
  UpdateCheckObserver* observer_;
  UpdateStage stage_ = UpdateStage::kOpened;
  std::string failure_;
  Version m_nLocalVersion{};
  UpdateOffer offer_;  ///< what the server offers: its version and package URL
  std::thread version_file_thread_;
  std::thread package_thread_;
};
