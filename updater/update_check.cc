// SPDX-License-Identifier: Apache-2.0
#include "update_check.h"

#include <system_error>
#include <utility>

#include "user_texts.h"

// Shared by the check, its workers and each queued message, so it outlives the check. A message
// that runs after Abandon() still finds a valid mailbox, sees a null owner and does nothing.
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

  static void Send(const std::shared_ptr<Mailbox>& mailbox, UpdateMessage message,
                   WorkerResult result = {}) {
    // Workers call this, but owner is touched only inside the posted function, so post has to run
    // it on the owning thread. The captured shared pointer keeps the mailbox alive until then.
    mailbox->post([mailbox, message, result = std::move(result)] {
      if (mailbox->owner != nullptr) mailbox->owner->OnMessage(message, result);
    });
  }
};

const char* UpdateStageText(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::kOpened:
      return kDialogOpenedText;
    case UpdateStage::kFetchingVersionFile:
      return kFetchingVersionFileText;
    case UpdateStage::kVersionFileFailed:
      return kVersionFileFailedText;
    case UpdateStage::kOfferRefused:
      return kOfferRefusedText;
    case UpdateStage::kUpToDate:
      return kUpToDateText;
    case UpdateStage::kDownloading:
      return kDownloadingText;
    case UpdateStage::kDownloaded:
      return kDownloadedText;
    case UpdateStage::kDownloadFailed:
      return kDownloadFailedText;
    case UpdateStage::kPackageManaged:
      return kPackageManagedText;
  }
  return "";
}

UpdateCheck::UpdateCheck(UpdateCheckSettings settings, PostToOwner post,
                         UpdateCheckObserver* observer)
    : settings_(std::move(settings)), mailbox_(std::make_shared<Mailbox>()), observer_(observer) {
  // Filled in before a worker exists, so the workers can use post without a lock.
  mailbox_->post = std::move(post);
  mailbox_->owner = this;
}

UpdateCheck::~UpdateCheck() {
  // The threads must be joined before their members are destroyed, as destroying a joinable
  // std::thread ends the program.
  Abandon();
}

void UpdateCheck::Start() {
  m_nLocalVersion = ReadLocalVersion(settings_.paths.local_config);
  SetStage(UpdateStage::kFetchingVersionFile);
  try {
    // std::thread copies its arguments, so the worker has its own settings and never reads this
    // object's members.
    version_file_thread_ = std::thread(VersionFileWorker, mailbox_, settings_);
  } catch (const std::system_error& error) {
    // The observer then hears of the failure from within Start(), right after the fetching stage.
    Fail(UpdateStage::kVersionFileFailed, std::string("no worker thread: ") + error.what());
  }
}

// Belongs on the owning thread, as owner is a plain pointer. The flag is set before the joins so
// that a running download gives up at its next progress call; joining first would wait for the
// whole download. A second call finds nothing to join.
void UpdateCheck::Abandon() {
  mailbox_->abandoned = true;
  mailbox_->owner = nullptr;
  if (version_file_thread_.joinable()) version_file_thread_.join();
  if (package_thread_.joinable()) package_thread_.join();
}

void UpdateCheck::VersionFileWorker(std::shared_ptr<Mailbox> mailbox,
                                    UpdateCheckSettings settings) {
  Mailbox* box = mailbox.get();
  WorkerResult result;
  result.outcome =
      FetchOffer(settings.update_url, settings.paths, &result.offer, &result.error,
                 [box](uint64_t, uint64_t) { return !box->abandoned.load(); });
  result.ok = result.outcome == OfferOutcome::kOffered;
  Mailbox::Send(mailbox, UM_VERSION_FILE_READY, std::move(result));
}

void UpdateCheck::PackageWorker(std::shared_ptr<Mailbox> mailbox, UpdateOffer offer,
                                InstallationPaths paths) {
  Mailbox* box = mailbox.get();
  auto progress = [&mailbox, box](uint64_t received, uint64_t total) {
    box->received = received;
    box->total = total;
    // exchange returns the old value, so only the first of many reports posts a message; later
    // ones just refresh the numbers until the owner clears the flag. This keeps a fast download
    // from flooding the owner's queue.
    if (!box->progress_queued.exchange(true)) Mailbox::Send(mailbox, UM_PACKAGE_PROGRESS);
    return !box->abandoned.load();
  };
  WorkerResult result;
  result.ok = DownloadPackage(offer, paths, &result.error, progress);
  Mailbox::Send(mailbox, UM_PACKAGE_DOWNLOADED, std::move(result));
}

void UpdateCheck::OnMessage(UpdateMessage message, const WorkerResult& result) {
  switch (message) {
    case UM_VERSION_FILE_READY:
      OnVersionFileReady(result);
      break;
    case UM_PACKAGE_DOWNLOADED:
      OnPackageDownloaded(result);
      break;
    case UM_PACKAGE_PROGRESS:
      OnPackageProgress();
      break;
  }
}

void UpdateCheck::OnVersionFileReady(const WorkerResult& result) {
  if (!result.ok) {
    // An offer that came but is refused is told apart from "nothing newer": the user learns
    // that no check could be made.
    Fail(result.outcome == OfferOutcome::kRefused ? UpdateStage::kOfferRefused
                                                  : UpdateStage::kVersionFileFailed,
         result.error);
    return;
  }
  offer_ = result.offer;
  // Without a newer version nothing is downloaded, and the missing-URL check below does not apply.
  if (!IsNewerVersion(m_nLocalVersion, offer_.version)) {
    SetStage(UpdateStage::kUpToDate);
    return;
  }
  // A newer version without a package to fetch cannot be had now.
  if (offer_.package_url.empty()) {
    Fail(UpdateStage::kDownloadFailed,
         "the server offers " + FormatVersionText(offer_.version) + " without a package URL");
    return;
  }
  // Announced before the thread starts, so if that fails the observer sees downloading first and
  // then the failure.
  SetStage(UpdateStage::kDownloading);
  try {
    package_thread_ = std::thread(PackageWorker, mailbox_, offer_, settings_.paths);
  } catch (const std::system_error& error) {
    Fail(UpdateStage::kDownloadFailed, std::string("no worker thread: ") + error.what());
  }
}

void UpdateCheck::OnPackageDownloaded(const WorkerResult& result) {
  // Without the hand-over file the package would never be installed: that is a failure too.
  std::string error = result.error;
  // The hand-over is tried only after a successful download. error starts with the worker's reason
  // and is passed on for HandOver's own.
  if (result.ok && HandOver(offer_, settings_.paths, &error)) {
    SetStage(UpdateStage::kDownloaded);
  } else {
    Fail(UpdateStage::kDownloadFailed, error);
  }
}

void UpdateCheck::OnPackageProgress() {
  // Cleared before the numbers are read: a report arriving in between queues a new message instead
  // of being lost.
  mailbox_->progress_queued = false;
  // Progress handled after the stage has moved on must not reach the observer.
  if (stage_ != UpdateStage::kDownloading) return;
  observer_->OnPackageProgress(mailbox_->received, mailbox_->total);
}

void UpdateCheck::SetStage(UpdateStage stage) {
  stage_ = stage;
  observer_->OnStageChanged(stage);
}

void UpdateCheck::Fail(UpdateStage stage, const std::string& why) {
  // Stored before SetStage, so the reason is in place when the observer is told.
  failure_ = why;
  SetStage(stage);
}
