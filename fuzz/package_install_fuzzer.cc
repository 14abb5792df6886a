// SPDX-License-Identifier: Apache-2.0
// The package reader and installer over any archive: each input is signed with the harness's
// own key (so that the signature check lets it through) and installed into a fresh folder.
// Nothing may appear outside that folder; inside it, no special file, no link that leads out of
// it, and nothing that group or other may write.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "install_journal.h"
#include "install_package.h"
#include "write_all.h"

namespace {

const PackageSecretSeed kSeed = {};  // the harness's key; nothing else trusts it

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* listing = opendir(folder.c_str())) {
    while (dirent* item = readdir(listing)) names.insert(item->d_name);
    closedir(listing);
  }
  return names;
}

std::string installed_folder;  // resolved, for CheckInstalled

int CheckInstalled(const char* path, const struct stat* status, int type, struct FTW*) {
  if (type == FTW_SL || type == FTW_SLN) {
    char target[PATH_MAX];
    const ssize_t size = readlink(path, target, sizeof(target) - 1);
    if (size <= 0 || target[0] == '/') abort();
    // Where it leads, once resolved, is inside the folder (or not there at all).
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != nullptr &&
        std::string(resolved).rfind(installed_folder + "/", 0) != 0 && resolved != installed_folder)
      abort();
    return 0;
  }
  if (!S_ISREG(status->st_mode) && !S_ISDIR(status->st_mode)) abort();
  if (status->st_mode & 022) abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char sandbox[] = "/tmp/pelmo-fuzz-install-XXXXXX";
  if (mkdtemp(sandbox) == nullptr) abort();
  const std::string package = std::string(sandbox) + "/update.zip";
  const std::string folder = std::string(sandbox) + "/install";
  int fd = open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  bool written = WriteAll(fd, reinterpret_cast<const char*>(data), size);
  close(fd);
  std::string error;
  if (written && SignPackageFile(package, kSeed, {2, 0, 0, 0}, &error) &&
      mkdir(folder.c_str(), 0755) == 0) {
    // Durability is not what this harness looks at; syncing would only slow it down.
    InstallPackage(package, folder, PackagePublicKeyOf(kSeed), {"", false}, nullptr, &error);
    if (Names(sandbox) != std::set<std::string>{".", "..", "install", "update.zip"}) abort();
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) abort();
    installed_folder = resolved;
    nftw(folder.c_str(), CheckInstalled, 16, FTW_PHYS);
  }
  RemoveTree(sandbox);
  return 0;
}
