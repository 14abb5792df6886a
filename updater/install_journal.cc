#include "install_journal.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "profile.h"
#include "write_all.h"

namespace {

constexpr char kJournalHeader[] = "PelmoInstallJournal/1";
constexpr char kJournalEnd[] = "end";
constexpr char kStrayPrefix[] = ".pelmo-install-";
constexpr size_t kStrayNameSize = sizeof(kStrayPrefix) - 1 + 6;  // mkostemp's "XXXXXX"

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

bool SyncPath(const std::string& path, bool whole_file_system) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = (whole_file_system ? syncfs(fd) : fsync(fd)) == 0;
  close(fd);
  return synced;
}

int RemoveStrayTemporary(const char* path, const struct stat* status, int type, struct FTW* where) {
  const char* name = path + where->base;
  if (type == FTW_F && S_ISREG(status->st_mode) && strlen(name) == kStrayNameSize &&
      strncmp(name, kStrayPrefix, sizeof(kStrayPrefix) - 1) == 0) {
    unlink(path);
  }
  return 0;
}

}  // namespace

bool WriteInstallJournal(const std::string& work, const InstallJournal& journal, bool sync) {
  std::string text = std::string(kJournalHeader) + "\nversion " + journal.version + "\n";
  for (const InstallStep& step : journal.steps) {
    // Names are counted rather than ended, so that any byte a name may hold reads back.
    text +=
        (step.new_folder ? "N " : "F ") + std::to_string(step.name.size()) + " " + step.name + "\n";
  }
  text += std::string(kJournalEnd) + "\n";
  const std::string temporary = work + "journal.new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool written = WriteAll(fd, text.data(), text.size()) && (!sync || fsync(fd) == 0);
  written = close(fd) == 0 && written;
  written = written && rename(temporary.c_str(), (work + "journal").c_str()) == 0;
  if (!written) {
    unlink(temporary.c_str());
    return false;
  }
  return !sync || SyncFolder(work);
}

std::optional<InstallJournal> ReadInstallJournal(const std::string& work) {
  std::ifstream file(work + "journal", std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();
  InstallJournal journal;
  const std::string header = std::string(kJournalHeader) + "\nversion ";
  if (text.compare(0, header.size(), header) != 0) return std::nullopt;
  size_t position = text.find('\n', header.size());
  if (position == std::string::npos) return std::nullopt;
  journal.version = text.substr(header.size(), position - header.size());
  ++position;
  for (;;) {
    if (text.compare(position, std::string::npos, std::string(kJournalEnd) + "\n") == 0)
      return journal;
    if (position + 2 > text.size() || (text[position] != 'N' && text[position] != 'F') ||
        text[position + 1] != ' ')
      return std::nullopt;
    InstallStep step;
    step.new_folder = text[position] == 'N';
    char* end = nullptr;
    unsigned long size = strtoul(text.c_str() + position + 2, &end, 10);
    size_t name_start = static_cast<size_t>(end - text.c_str()) + 1;
    if (*end != ' ' || size == 0 || name_start >= text.size() || size >= text.size() - name_start ||
        text[name_start + size] != '\n')
      return std::nullopt;
    step.name = text.substr(name_start, size);
    journal.steps.push_back(step);
    position = name_start + size + 1;
  }
}

bool UndoInstallSteps(const std::string& folder, const std::string& work,
                      const InstallJournal& journal) {
  bool undone = true;
  for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step) {
    const std::string target = folder + step->name;
    if (step->new_folder) {
      if (rmdir(target.c_str()) != 0 && errno != ENOENT) undone = false;
      continue;
    }
    // Each file is in one of three states: not moved yet (new file in staging, old one in
    // place), old one in backup (new file in staging or in place), or both moved. The new file
    // goes back to staging first, so that running this again never mistakes the old file for
    // the new one.
    const std::string staged = work + "staging/" + step->name;
    const std::string backup = work + "backup/" + step->name;
    if (!Exists(staged) && Exists(target) && rename(target.c_str(), staged.c_str()) != 0)
      undone = false;
    if (Exists(backup) && rename(backup.c_str(), target.c_str()) != 0) undone = false;
  }
  return undone;
}

void RecoverInstallation(const std::string& folder, const std::string& config_path) {
  const std::string work = folder + kInstallWorkFolder;
  if (Exists(work)) {
    std::optional<InstallJournal> journal = ReadInstallJournal(work);
    if (journal) {
      const bool whole = !config_path.empty() &&
                         ReadProfileText("Update", "Vesion", "", config_path) == journal->version;
      // An installation that cannot be put back whole now keeps its journal for the next run.
      if (!whole && (!UndoInstallSteps(folder, work, *journal) || !SyncFileSystem(folder))) return;
      // The journal goes first, and for good: without it, what stays of the work folder is
      // only removed.
      unlink((work + "journal").c_str());
      SyncFolder(work);
    }
    RemoveTree(work);
  }
  nftw(folder.c_str(), RemoveStrayTemporary, 16, FTW_PHYS);
}

bool RemoveTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return !error;
}

bool SyncFileSystem(const std::string& path) {
  return SyncPath(path, true);
}

bool SyncFolder(const std::string& path) {
  return SyncPath(path, false);
}

void InstallCheckpoint() {
  static const long kill_at = [] {
    const char* text = getenv("PELMO_INSTALL_TEST_KILL_AT");
    return text != nullptr ? strtol(text, nullptr, 10) : 0;
  }();
  static long reached = 0;
  if (kill_at > 0 && ++reached == kill_at) raise(SIGKILL);
}
