#include "install_package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "folder_listing.h"
#include "install_journal.h"
#include "package_reader.h"
#include "profile.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

bool Exists(const std::string& path, struct stat* status) {
  return lstat(path.c_str(), status) == 0;
}

/// The name an entry is placed under: its cleaned name without empty or "." steps. nullopt
/// for a name that still climbs, or that would land in the installer's own work folder.
std::optional<std::string> PlacedName(const std::string& cleaned) {
  std::string placed;
  size_t start = 0;
  while (start <= cleaned.size()) {
    size_t end = std::min(cleaned.find('/', start), cleaned.size());
    const std::string step = cleaned.substr(start, end - start);
    start = end + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") return std::nullopt;
    placed += (placed.empty() ? "" : "/") + step;
  }
  std::string work = kInstallWorkFolder;
  work.pop_back();
  if (placed == work || placed.rfind(work + "/", 0) == 0) return std::nullopt;
  return placed;
}

/// One installation of one package over one folder.
class Installer {
 public:
  Installer(const std::string& folder, const InstallOptions& options)
      : folder_(folder.empty() || folder.back() == '/' ? folder : folder + "/"),
        options_(options),
        work_(folder_ + kInstallWorkFolder),
        staging_(work_ + "staging/"),
        backup_(work_ + "backup/") {}

  bool Install(const std::string& package_path, const PackagePublicKey& key,
               Version* signed_version, std::string* error);

 private:
  bool Fail(const std::string& reason) {
    error_ = reason;
    return false;
  }
  bool Run(FILE* file, const PackagePublicKey& key, Version* version);
  bool Stage(FILE* file);
  bool Plan(const std::string& relative);
  bool Move();
  bool Commit();
  /// Puts back what the moves changed and removes the work folder.
  void Undo();
  /// Removes the work folder, and the Resource folder when this installation made it.
  void RemoveWork();

  const std::string folder_;
  const InstallOptions& options_;
  const std::string work_, staging_, backup_;
  bool made_resource_folder_ = false;
  InstallJournal journal_;
  std::string error_;
};

bool Installer::Install(const std::string& package_path, const PackagePublicKey& key,
                        Version* signed_version, std::string* error) {
  // The signature is checked on the same open file that is then unpacked, so the bytes
  // installed are the bytes checked.
  std::unique_ptr<FILE, FileCloser> file(fopen(package_path.c_str(), "rbe"));
  Version version{};
  if (!Run(file.get(), key, &version)) {
    if (error != nullptr) *error = error_;
    return false;
  }
  if (signed_version != nullptr) *signed_version = version;
  return true;
}

bool Installer::Run(FILE* file, const PackagePublicKey& key, Version* version) {
  if (file == nullptr) return Fail("cannot open the package");
  if (!VerifyPackageSignature(fileno(file), key, version, &error_)) return false;
  if (!options_.config_path.empty()) {
    const Version installed = ReadLocalVersion(options_.config_path);
    if (!IsNewerVersion(installed, *version)) {
      return Fail("the package's version " + FormatVersionText(*version) + " is not newer than " +
                  FormatVersionText(installed));
    }
  }
  journal_.version = FormatVersionText(*version);
  struct stat status;
  // What an earlier run left is finished or undone before anything else.
  if (Exists(work_, &status)) RecoverInstallation(folder_, options_.config_path);
  made_resource_folder_ = !Exists(folder_ + "Resource", &status);
  if (Exists(work_, &status) ||
      (made_resource_folder_ && mkdir((folder_ + "Resource").c_str(), 0755) != 0) ||
      mkdir(work_.c_str(), 0700) != 0 || mkdir(staging_.c_str(), 0755) != 0 ||
      mkdir(backup_.c_str(), 0700) != 0) {
    return Fail("cannot make the work folder " + work_);
  }
  if (!Stage(file) || !Plan("")) {
    RemoveWork();
    return false;
  }
  // From the journal on, a failure is undone from what the journal says (and a stop by the
  // next run's RecoverInstallation).
  if (!Move() || !Commit()) {
    Undo();
    return false;
  }
  return true;
}

bool Installer::Stage(FILE* file) {
  PackageReader reader;
  if (!reader.Open(file)) return Fail("not a readable ZIP archive");
  reader.SetBaseFolder(staging_);
  reader.set_start_writeback(options_.sync);
  PackageEntry count;
  if (!reader.DescribeEntry(-1, &count)) return Fail("cannot count the entries");
  for (int32_t index = 0; index < count.index; ++index) {
    PackageEntry entry;
    if (!reader.DescribeEntry(index, &entry))
      return Fail("entry " + std::to_string(index) + " is not readable");
    std::optional<std::string> name = PlacedName(entry.name);
    if (!name)
      return Fail("entry " + std::to_string(index) + " (" + entry.name + ") is not placed");
    // A folder entry for the installation folder itself has nothing to make.
    if (name->empty() && (entry.attributes & kAttributeDirectory)) continue;
    ExtractResult result = reader.ExtractEntry(index, *name);
    if (result != ExtractResult::kOk) {
      return Fail("entry " + std::to_string(index) + " (" + entry.name +
                  "): " + DescribeExtractResult(result));
    }
    InstallCheckpoint();
  }
  reader.Close();
  // The staged files' data and names are durable before the journal names them.
  if (options_.sync && !SyncFileSystem(staging_)) return Fail("cannot sync the staged files");
  InstallCheckpoint();
  return true;
}

bool Installer::Plan(const std::string& relative) {
  std::vector<std::string> names;
  if (!ListFolderSorted(staging_ + relative, &names)) return Fail("cannot read the staged files");
  for (const std::string& name : names) {
    const std::string entry = relative + name;
    struct stat staged, present;
    if (!Exists(staging_ + entry, &staged)) return Fail("cannot read the staged " + entry);
    const bool replaces = Exists(folder_ + entry, &present);
    if (S_ISDIR(staged.st_mode)) {
      if (replaces && !S_ISDIR(present.st_mode))
        return Fail(entry + " is a folder in the package but not in the installation");
      if (!replaces) journal_.steps.push_back({true, entry});
      if (!Plan(entry + "/")) return false;
    } else if (S_ISREG(staged.st_mode)) {
      if (replaces && S_ISDIR(present.st_mode))
        return Fail(entry + " is a file in the package but a folder in the installation");
      journal_.steps.push_back({false, entry});
    } else {
      return Fail(entry + " is neither a file nor a folder");
    }
  }
  return true;
}

bool Installer::Move() {
  if (!WriteInstallJournal(work_, journal_, options_.sync)) return Fail("cannot write the journal");
  InstallCheckpoint();
  for (const InstallStep& step : journal_.steps) {
    const std::string target = folder_ + step.name;
    if (step.new_folder) {
      if (mkdir(target.c_str(), 0755) != 0) return Fail("cannot make the folder " + step.name);
      InstallCheckpoint();
      continue;
    }
    struct stat present;
    if (Exists(target, &present)) {
      size_t slash = step.name.find_last_of('/');
      EnsureFolder(backup_, slash == std::string::npos ? "" : step.name.substr(0, slash));
      if (rename(target.c_str(), (backup_ + step.name).c_str()) != 0)
        return Fail("cannot set aside " + step.name);
      InstallCheckpoint();
    }
    if (rename((staging_ + step.name).c_str(), target.c_str()) != 0)
      return Fail("cannot put " + step.name + " in place");
    InstallCheckpoint();
  }
  // Every move is durable before the version says the installation is whole.
  if (options_.sync && !SyncFileSystem(folder_)) return Fail("cannot sync the installation");
  InstallCheckpoint();
  return true;
}

bool Installer::Commit() {
  if (!options_.config_path.empty()) {
    if (!WriteProfileText("Update", "Vesion", journal_.version, options_.config_path))
      return Fail("cannot record the version");
    size_t slash = options_.config_path.find_last_of('/');
    const std::string config_folder =
        slash == std::string::npos ? "." : options_.config_path.substr(0, slash + 1);
    // The version is recorded; from here on nothing undoes the installation.
    if (options_.sync) SyncFolder(config_folder);
    InstallCheckpoint();
  }
  // The installation is whole: should the journal come back after a power cut, the next run
  // finds the version recorded and only removes the work folder.
  unlink((work_ + "journal").c_str());
  InstallCheckpoint();
  RemoveWork();
  return true;
}

void Installer::Undo() {
  // Undo can fail only where the folder no longer lets us move files; the journal then stays
  // for the next run to try again.
  if (!UndoInstallSteps(folder_, work_, journal_) || (options_.sync && !SyncFileSystem(folder_))) {
    return;
  }
  unlink((work_ + "journal").c_str());
  if (options_.sync) SyncFolder(work_);
  RemoveWork();
}

void Installer::RemoveWork() {
  RemoveTree(work_);
  if (made_resource_folder_) rmdir((folder_ + "Resource").c_str());
}

}  // namespace

bool InstallPackage(const std::string& package_path, const std::string& folder,
                    const PackagePublicKey& key, const InstallOptions& options,
                    Version* signed_version, std::string* error) {
  Installer installer(folder, options);
  return installer.Install(package_path, key, signed_version, error);
}
