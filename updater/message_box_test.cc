// SPDX-License-Identifier: Apache-2.0
#include "message_box.h"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "xvfb_display.h"

namespace {

constexpr char kText[] = "文件覆盖失败";

TEST(MessageBoxTest, WithoutDisplayTheTextGoesToStandardError) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  testing::internal::CaptureStderr();
  ShowMessageBox(kText);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("提示: ") + kText + "\n");
}

enum class CloseBy { kOkButton, kWindowClose };

// Checks the dialog once it is up and closes it; the child's exit status tells what it saw:
// 0 all as expected, 1 something differed, 3 no dialog appeared.
int g_seen = 3;

gboolean InspectAndClose(gpointer data) {
  for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data)))
      continue;
    GtkWindow* window = GTK_WINDOW(item->data);
    gchar* text = nullptr;
    g_object_get(window, "text", &text, nullptr);
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    bool only_ok = true;
    for (GtkResponseType other : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_CLOSE, GTK_RESPONSE_YES,
                                  GTK_RESPONSE_NO, GTK_RESPONSE_APPLY}) {
      only_ok = only_ok && gtk_dialog_get_widget_for_response(GTK_DIALOG(window), other) == nullptr;
    }
    bool as_expected = std::string(gtk_window_get_title(window)) == "提示" && text != nullptr &&
                       std::string(text) == kText && ok != nullptr && only_ok;
    g_free(text);
    g_seen = as_expected ? 0 : 1;
    if (*static_cast<CloseBy*>(data) == CloseBy::kOkButton) {
      gtk_button_clicked(GTK_BUTTON(ok));
    } else {
      gtk_window_close(window);
    }
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// In a child process, so that GTK's own state stays out of the test program.
[[noreturn]] void ShowOnDisplayAndExit(const std::string& display, CloseBy close_by) {
  setenv("DISPLAY", display.c_str(), 1);
  // Ends a child that hangs; only a hang reaches it.
  alarm(static_cast<unsigned>(std::chrono::seconds(pelmo_testing::kHangGuard).count()));
  if (!gtk_init_check(nullptr, nullptr)) _exit(4);
  g_timeout_add(50, InspectAndClose, &close_by);
  ShowMessageBox(kText);
  _exit(g_seen);
}

TEST(MessageBoxTest, OnADisplayADialogWithCaptionAndOkReturnsHoweverClosed) {
  // Forked at the check, so that the child does not start a display of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string error;
  auto display = pelmo_testing::XvfbDisplay::Start(&error);
  ASSERT_TRUE(display) << error;
  for (CloseBy close_by : {CloseBy::kOkButton, CloseBy::kWindowClose}) {
    EXPECT_EXIT(ShowOnDisplayAndExit(display->display(), close_by), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
