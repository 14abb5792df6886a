#include "process_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "install_package.h"
#include "message_box.h"
#include "package_signature.h"
#include "pelmo_update_app.h"
#include "profile.h"
#include "start_program.h"

namespace {

constexpr char kUpdateNotice[] = "Pelmo浏览器有最新的版本，是否更新?";
constexpr char kInstallFailed[] = "文件覆盖失败";

bool PathExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

}  // namespace

void RunProcessMode(CPelmoUpdateApp& app) {
  const std::string hand_over_file = app.m_strFolder + "update.tmp";
  if (ReadProfileText("Update", "IsCopy", "", hand_over_file) != "1") return;
  if (!PathExists(app.m_strPackagePath)) return;

  ShowMessageBox(kUpdateNotice);
  // Without a key no package can prove where it comes from, so none is installed. The version
  // recorded is the one the maker signed, never the hand-over file's: a package that is not
  // newer than the installed version is refused, and recording its version is the last step of
  // the installation, so that the version on record always matches the files.
  std::optional<PackagePublicKey> key = MakerPackagePublicKey();
  InstallOptions options;
  options.config_path = app.m_strConfigPath;
  if (!key || !InstallPackage(app.m_strPackagePath, app.m_strFolder, *key, options, nullptr)) {
    ShowMessageBox(kInstallFailed);
    unlink(hand_over_file.c_str());
    unlink(app.m_strPackagePath.c_str());
    return;
  }

  const std::string attachment = app.m_strFolder + "Attach.dat";
  pid_t pid;
  if (PathExists(attachment) && StartProgram(attachment, &pid)) {
    WaitForProgram(pid);
    unlink(attachment.c_str());
  }
  unlink(hand_over_file.c_str());
  unlink(app.m_strPackagePath.c_str());
  StartProgram(app.m_strFolder + "Pelmo", &pid);
}
