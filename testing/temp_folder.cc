// SPDX-License-Identifier: Apache-2.0
#include "temp_folder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelmo_testing {

std::optional<TempFolder> TempFolder::Create(std::string* error) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelmo-test-XXXXXX";
  // mkdtemp overwrites the six X's in pattern's own buffer, so after success pattern is the real
  // path.
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "mkdtemp failed for " + pattern;
    return std::nullopt;
  }
  return TempFolder(pattern);
}

TempFolder TempFolder::CreateOrDie() {
  std::string error;
  auto folder = Create(&error);
  if (!folder) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return std::move(*folder);
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  // Without this check, self-assignment would delete the folder and lose its path. Clearing
  // other.path_ below keeps other's destructor from removing the folder taken over here.
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFolder::~TempFolder() {
  Remove();
}

void TempFolder::Remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Tests may leave read-only files and folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::none, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // chmod follows symbolic links, so links are skipped to leave their targets alone. A folder
    // gets its mode before the iterator steps into it, so one left at mode 0000 can still be
    // listed.
    if (!it->is_symlink(ignored)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here turns a late write error, such as a full disk, into false. A file that did not
  // open fails here too.
  return static_cast<bool>(file.flush());
}

std::optional<std::string> ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  // An empty file sets only content's fail bit, so it yields "" and not nullopt.
  return content.str();
}

bool FileExists(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* folder = opendir(path.c_str())) {
    while (dirent* entry = readdir(folder)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pelmo_testing
