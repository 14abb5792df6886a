// SPDX-License-Identifier: Apache-2.0
#include "message_box.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "user_texts.h"

namespace {

// A variable set to the empty string counts as unset.
bool HasDisplay() {
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace

void ShowMessageBox(const std::string& text) {
  // The cheap check comes first, so GTK is not touched without a display; gtk_init_check returns
  // FALSE on failure, where gtk_init would end the program.
  if (!HasDisplay() || !gtk_init_check(nullptr, nullptr)) {
    fprintf(stderr, "%s: %s\n", kMessageBoxCaption, text.c_str());
    return;
  }
  // Passed through "%s", a percent sign in the text is shown rather than read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kMessageBoxCaption);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Any way of closing the box counts as OK.
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The box leaves the screen only as the pending events are handled.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}
