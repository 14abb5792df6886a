/*
 * Shows the update dialog if GTK can open a display; otherwise prints one line to standard error
 * and returns.
 */
#include "ui_mode.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "pelmo_update_app.h"
#include "update_dialog.h"

void RunUiMode(CPelmoUpdateApp& app, UiModeSituation situation) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("PelmoUpdate: ui_mode needs a display\n", stderr);
    return;
  }
  CPelmoUpdateDlg dialog(app);
  dialog.DoModal(situation == UiModeSituation::kSelfUpdating);
}
