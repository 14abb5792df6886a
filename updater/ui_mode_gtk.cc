// SPDX-License-Identifier: Apache-2.0
#include "ui_mode.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "update_dialog.h"
#include "user_texts.h"

bool RunUiMode(const InstallationPaths& paths, const std::string& update_url,
               UiModeSituation situation, std::string* error) {
  // Unlike gtk_init, this returns false without a display instead of ending the program.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n", kNoDisplayText);
    *error = "no display";
    return false;
  }
  CPelmoUpdateDlg dialog(UpdateCheckSettings{update_url, paths});
  dialog.DoModal(situation == UiModeSituation::kSelfUpdating);
  *error = dialog.failure();
  // An empty failure text means success. *error is written on both paths, so error must not be
  // null.
  return error->empty();
}
