// SPDX-License-Identifier: Apache-2.0
#include "process_mode.h"

#include <sys/types.h>

#include <optional>
#include <string>

#include "install_file_system.h"
#include "install_package.h"
#include "message_box.h"
#include "package_signature.h"
#include "start_program.h"

namespace {

/// process_mode's messages and programs: message boxes, and programs started as they are.
class ProgramHost : public InstallHost {
 public:
  void ShowMessage(const std::string& text) override { ShowMessageBox(text); }
  bool RunProgram(const std::string& path, bool wait) override {
    pid_t pid;
    if (!StartProgram(path, &pid)) return false;
    if (wait) WaitForProgram(pid);
    return true;
  }
};

}  // namespace

bool RunProcessMode(const InstallationPaths& paths, std::string* error) {
  // The installation flow, from the hand-over through the installation to the start of the
  // browser, lies with the installer, so that it runs over any file system.
  std::optional<PackagePublicKey> key = MakerPackagePublicKey();
  ProgramHost host;
  return RunProcessModeFlow(RealInstallFileSystem(), host, paths, key ? &*key : nullptr, error);
}
