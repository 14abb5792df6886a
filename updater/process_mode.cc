#include "process_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "install_package.h"
#include "message_box.h"
#include "package_signature.h"
#include "profile.h"
#include "start_program.h"
#include "user_texts.h"
#include "version.h"

namespace {

bool PathExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

}  // namespace

bool RunProcessMode(const InstallationPaths& paths, std::string* error) {
  if (ReadProfileText(kUpdateSection, kHandOverKey, "", paths.hand_over) != "1") return true;
  if (!PathExists(paths.package)) return true;

  ShowMessageBox(kUpdateNoticeText);
  // Without a key no package can prove where it comes from, so none is installed. The version
  // recorded is the one the maker signed, never the hand-over file's: a package that is not
  // newer than the installed version is refused, and recording its version is the last step of
  // the installation, so that the version on record always matches the files.
  std::optional<PackagePublicKey> key = MakerPackagePublicKey();
  InstallOptions options;
  options.config_path = paths.local_config;
  if (!key) *error = "no package public key is set (PELMO_PACKAGE_PUBLIC_KEY)";
  if (!key || !InstallPackage(paths.package, paths.folder, *key, options, nullptr, error)) {
    *error = "cannot install " + paths.package + ": " + *error;
    ShowMessageBox(kInstallFailedText);
    unlink(paths.hand_over.c_str());
    unlink(paths.package.c_str());
    return false;
  }

  pid_t pid;
  if (PathExists(paths.attachment) && StartProgram(paths.attachment, &pid)) {
    WaitForProgram(pid);
    unlink(paths.attachment.c_str());
  }
  unlink(paths.hand_over.c_str());
  unlink(paths.package.c_str());
  if (StartProgram(paths.browser, &pid)) return true;
  *error = "installed, but cannot start " + paths.browser;
  return false;
}
