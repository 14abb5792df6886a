// SPDX-License-Identifier: Apache-2.0
#include "main_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "about_box.h"
#include "standin_server.h"
#include "xvfb_display.h"

namespace {

using pelmo_testing::StandinServer;
using pelmo_testing::XvfbDisplay;

TEST(MainWindowCommandTest, CommandsEndTheRunOrOpenTheAboutBox) {
  struct Case {
    int command_id;
    CommandAction::Kind kind;
    int exit_code;
  };
  const Case cases[] = {
      {kCommandOk, CommandAction::Kind::kEndRun, 1},
      {kCommandCancel, CommandAction::Kind::kEndRun, 2},
      {kCommandAbout, CommandAction::Kind::kShowAbout, 0},
      {0, CommandAction::Kind::kNothing, 0},
      {3, CommandAction::Kind::kNothing, 0},
      {-1, CommandAction::Kind::kNothing, 0},
  };
  for (const Case& c : cases) {
    CommandAction action = ActionForCommand(c.command_id);
    EXPECT_EQ(action.kind, c.kind) << c.command_id;
    // The exit code has a meaning only for kEndRun, so it is not compared for the other kinds.
    if (c.kind == CommandAction::Kind::kEndRun) {
      EXPECT_EQ(action.exit_code, c.exit_code) << c.command_id;
    }
  }
}

// The table holds exact halves on both axes: 129 units across are 774 / 4 = 193.5, so 194, and 196
// units down are 2548 / 8 = 318.5, so 319. The negative row shows that -10.5 goes to -11, not to
// -10.
TEST(MainWindowCommandTest, DialogUnitsRoundHalfAwayFromZero) {
  struct Case {
    int units, x_pixels, y_pixels;
  };
  const Case cases[] = {{0, 0, 0},       {7, 11, 11},     {129, 194, 210}, {111, 167, 180},
                        {196, 294, 319}, {125, 188, 203}, {1, 2, 2},       {-7, -11, -11}};
  for (const Case& c : cases) {
    EXPECT_EQ(DialogUnitsToPixelsX(c.units), c.x_pixels) << c.units;
    EXPECT_EQ(DialogUnitsToPixelsY(c.units), c.y_pixels) << c.units;
  }
}

// The window tests run GTK in this process on a private X server.
std::optional<XvfbDisplay> test_display;

// Gives each test a fresh window without a page, while the display and GTK's initialisation are
// shared by the whole process. The visit timer runs even so: a test that iterates the main context
// for longer than kVisitMilliseconds sees its run end.
class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // When the suite is set up again in the same process, the display GTK is already connected to
    // stays in use.
    if (test_display) return;
    std::string error;
    test_display = XvfbDisplay::Start(&error);
    ASSERT_TRUE(test_display) << error;
    // GDK reads these variables when it opens the display, so they must be set before
    // gtk_init_check; afterwards they would no longer move the tests to the private server.
    setenv("DISPLAY", test_display->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // as the program does
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    ASSERT_NE(gdk_display_get_default(), nullptr);
    // With an empty address Build skips LoadPage, so no filter is compiled and no request is made.
    window_ = MainWindow::Create("", &loop_);
    ASSERT_NE(window_, nullptr);
  }

  // Lets GTK and WebKit work for a while without ending the run.
  static void Iterate(std::chrono::milliseconds how_long) {
    auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
      // Drains whatever is ready without blocking. A blocking iteration could sleep past the
      // deadline when no event arrives; the short sleep below keeps the wait from spinning.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Declared before window_ and therefore destroyed after it: the window keeps a plain pointer to
  // the loop.
  MessageLoop loop_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, WindowIsHiddenAndLaidOutAfterItsTemplate) {
  GtkWindow* window = GTK_WINDOW(window_->window());
  EXPECT_STREQ(gtk_window_get_title(window), "PelmoStatistic");
  EXPECT_FALSE(gtk_widget_get_visible(window_->window()));
  EXPECT_FALSE(gtk_widget_get_mapped(window_->window()));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
  EXPECT_TRUE(gtk_window_get_skip_pager_hint(window));
  EXPECT_FALSE(gtk_window_get_resizable(window));

  GList* icons = gtk_window_get_icon_list(window);
  std::vector<std::pair<int, int>> sizes;
  for (GList* icon = icons; icon != nullptr; icon = icon->next) {
    sizes.emplace_back(gdk_pixbuf_get_width(GDK_PIXBUF(icon->data)),
                       gdk_pixbuf_get_height(GDK_PIXBUF(icon->data)));
  }
  // Only the list belongs to the caller; the icons in it still belong to the window, so they are
  // not unreferenced here.
  g_list_free(icons);
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{32, 32}, {16, 16}}));

  ASSERT_TRUE(WEBKIT_IS_WEB_VIEW(window_->web_view()));
  EXPECT_EQ(gtk_widget_get_toplevel(window_->web_view()), window_->window());
  int width = 0, height = 0;
  gtk_widget_get_size_request(window_->web_view(), &width, &height);
  // The template's 129 by 111 dialog units: 193.5 rounds to 194 and 180.375 to 180.
  EXPECT_EQ(width, 194);
  EXPECT_EQ(height, 180);
  WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(window_->web_view()));
  EXPECT_TRUE(webkit_web_context_is_ephemeral(context));
}

TEST_F(MainWindowTest, UnmappedWindowLoadsThePage) {
  std::string error;
  auto server = StandinServer::Start("webserver.py", {"--root", PELMO_STATISTIC_SITE}, &error);
  ASSERT_TRUE(server) << error;
  // Assigning directly would build the new window while the old one still existed, with its timer
  // running on the same loop.
  window_.reset();
  window_ = MainWindow::Create(server->base_url() + "/tj.html", &loop_);
  ASSERT_NE(window_, nullptr);

  auto deadline = std::chrono::steady_clock::now() + pelmo_testing::kHangGuard;
  bool counted = false;
  // Loading needs the main context of this thread, so the test alternates between iterating it and
  // reading the server's log. It stops at the first match, or at the deadline if the page never
  // reports.
  while (!counted && std::chrono::steady_clock::now() < deadline) {
    Iterate(std::chrono::milliseconds(100));
    for (const std::string& line : server->RequestLog()) {
      // rfind with position 0 is a prefix test: the logged line may go on after the event name.
      if (line.rfind("GET /count.gif?via=image&event=install", 0) == 0) counted = true;
    }
  }
  EXPECT_TRUE(counted);
  EXPECT_FALSE(gtk_widget_get_mapped(window_->window()));
  // Not even realized: the page loaded and ran its counting request without the window ever having
  // an X window.
  EXPECT_FALSE(gtk_widget_get_realized(window_->window()));
  // Holds only if the count arrives before the visit timer fires, since Iterate dispatches that
  // timer too.
  EXPECT_FALSE(loop_.quit_posted());
}

// The visit timer starts with the window, before the page is asked for, and does not wait for
// the page: a page that never finishes still ends the run with 2 seven seconds after the
// window was made, and within a few seconds of that (the run's own work after its timer).
TEST_F(MainWindowTest, VisitTimerEndsTheRunWithTwoSevenSecondsAfterTheWindowIsMade) {
  std::string error;
  auto server = StandinServer::Start("webserver.py", {"--root", PELMO_STATISTIC_SITE}, &error);
  ASSERT_TRUE(server) << error;
  window_.reset();
  MessageLoop loop;
  auto before_create = std::chrono::steady_clock::now();
  std::unique_ptr<MainWindow> window =
      MainWindow::Create(server->base_url() + "/_hang/tj.html", &loop);
  auto after_create = std::chrono::steady_clock::now();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(loop.Run(), 2);
  auto ended = std::chrono::steady_clock::now();
  // The timer starts somewhere inside Create. Measuring the lower bound from before the call and
  // the upper bound from after it keeps both valid however long Create takes.
  EXPECT_GE(ended - before_create, std::chrono::milliseconds(kVisitMilliseconds));
  EXPECT_LT(ended - after_create,
            std::chrono::milliseconds(kVisitMilliseconds) + std::chrono::seconds(4));
  EXPECT_EQ(window->window(), nullptr);
}

TEST_F(MainWindowTest, ClosingCommandsEndTheRunWithTheirCode) {
  window_->OnCommand(kCommandOk);
  EXPECT_EQ(window_->window(), nullptr);
  EXPECT_EQ(window_->web_view(), nullptr);
  // The quit was posted before Run was entered, so the loop must remember it and return at once
  // instead of waiting.
  EXPECT_EQ(loop_.Run(), 1);
  // Commands after the end change nothing.
  window_->OnCommand(kCommandCancel);
  // Cancel finds no window left to destroy but still posts 2; the first code, 1, has to stand.
  EXPECT_EQ(loop_.Run(), 1);
}

TEST_F(MainWindowTest, CloseRequestAndEscapeTurnIntoCancel) {
  struct Case {
    const char* what;
    GdkEventType type;
    const char* signal;
    guint keyval;
    bool ends_run;
  };
  const Case cases[] = {
      {"close request", GDK_DELETE, "delete-event", 0, true},
      {"Escape", GDK_KEY_PRESS, "key-press-event", GDK_KEY_Escape, true},
      {"Return", GDK_KEY_PRESS, "key-press-event", GDK_KEY_Return, false},
  };
  for (const Case& c : cases) {
    MessageLoop loop;
    std::unique_ptr<MainWindow> window = MainWindow::Create("", &loop);
    ASSERT_NE(window, nullptr);
    // Realizing creates the GdkWindow that the event must refer to, without mapping anything on
    // the screen.
    gtk_widget_realize(window->window());
    GdkEvent* event = gdk_event_new(c.type);
    // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window->window())));
    if (c.type == GDK_KEY_PRESS) {
      event->key.keyval = c.keyval;
      // A key event made by hand has no device until one is set; a real one would name the
      // keyboard.
      gdk_event_set_device(
          event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    }
    gboolean handled = FALSE;
    // The signal is emitted directly on the widget, so the handler has finished when this returns
    // and the loop's state can be checked without iterating.
    g_signal_emit_by_name(window->window(), c.signal, event, &handled);
    gdk_event_free(event);
    EXPECT_EQ(loop.quit_posted(), c.ends_run) << c.what;
    if (c.ends_run) {
      EXPECT_EQ(loop.Run(), 2) << c.what;
      EXPECT_EQ(window->window(), nullptr) << c.what;
    } else {
      // Return must not act as a default OK: OnKeyPress lets every key but Escape through.
      EXPECT_NE(window->window(), nullptr) << c.what;
      EXPECT_FALSE(gtk_widget_get_mapped(window->window())) << c.what;
    }
  }
}

// Neither number has a case in ActionForCommand, so both end up as kNothing.
TEST_F(MainWindowTest, OtherCommandsLeaveTheRunGoing) {
  window_->OnCommand(0);
  window_->OnCommand(57665);
  EXPECT_FALSE(loop_.quit_posted());
  EXPECT_NE(window_->window(), nullptr);
}

// Finds the open About box and presses its OK button, as a user would.
gboolean PressAboutOk(gpointer pressed) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    // The hidden main window is in this list as well; the type, the mapped state and the title
    // together single out the open box.
    if (GTK_IS_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
        g_strcmp0(gtk_window_get_title(window), "About") == 0) {
      GtkWidget* ok = gtk_window_get_default_widget(window);
      if (ok != nullptr) {
        gtk_button_clicked(GTK_BUTTON(ok));
        *static_cast<bool*>(pressed) = true;
      }
    }
  }
  g_list_free(toplevels);
  // Stays installed until a press succeeds, because the box may not be mapped yet when the timer
  // first fires.
  return *static_cast<bool*>(pressed) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST_F(MainWindowTest, AboutCommandShowsTheAboutBoxModallyAndTheRunGoesOn) {
  bool pressed = false;
  // Must be installed before the command: OnCommand returns only when the box has closed, so the
  // press has to come from a timer that fires while the box is open.
  g_timeout_add(100, PressAboutOk, &pressed);
  window_->OnCommand(kCommandAbout);
  EXPECT_TRUE(pressed);
  EXPECT_FALSE(loop_.quit_posted());
  EXPECT_NE(window_->window(), nullptr);
  EXPECT_FALSE(gtk_widget_get_realized(window_->window()));
}

gboolean EndRunWithOk(gpointer window) {
  static_cast<MainWindow*>(window)->OnCommand(kCommandOk);
  return G_SOURCE_REMOVE;
}

TEST_F(MainWindowTest, RunEndingWhileTheAboutBoxIsOpenClosesIt) {
  // Fires inside the box's own modal wait, so the main window is destroyed while OnCommand is
  // still on the stack.
  g_timeout_add(200, EndRunWithOk, window_.get());
  // Should the box stay open, a stand-in user closes it, so that the test ends.
  bool pressed = false;
  guint fallback = g_timeout_add(3000, PressAboutOk, &pressed);
  window_->OnCommand(kCommandAbout);
  // The fallback holds a pointer to a local variable, so it must not outlive the test. Once it has
  // pressed the button it has removed itself, and its id is no longer valid.
  if (!pressed) g_source_remove(fallback);
  EXPECT_FALSE(pressed);
  EXPECT_TRUE(loop_.quit_posted());
  EXPECT_EQ(loop_.Run(), 1);
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(item->data)))
        << gtk_window_get_title(GTK_WINDOW(item->data));
  }
  g_list_free(toplevels);
}

// Walks the widget tree depth first. Buttons are containers, so their captions are collected too,
// which is how "OK" gets into the list.
void CollectLabels(GtkWidget* widget, gpointer labels) {
  if (GTK_IS_LABEL(widget)) {
    static_cast<std::vector<std::string>*>(labels)->push_back(
        gtk_label_get_text(GTK_LABEL(widget)));
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_foreach(GTK_CONTAINER(widget), CollectLabels, labels);
  }
}

void RecordResponse(GtkDialog*, gint response, gpointer recorded) {
  *static_cast<int*>(recorded) = response;
}

TEST_F(MainWindowTest, AboutBoxNamesTheProgramAndClosesWithOk) {
  GtkWidget* about = CreateAboutBox(window_->window());
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(about)), "About");
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(about)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), GTK_WINDOW(window_->window()));

  std::vector<std::string> labels;
  CollectLabels(about, &labels);
  bool names_program = false;
  for (const std::string& label : labels) {
    // Only the start is fixed; the label may carry further text after the blank line.
    if (label.rfind("PelmoStatistic Application v1.0\n\n", 0) == 0) names_program = true;
  }
  EXPECT_TRUE(names_program);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "OK"), labels.end());

  int response = 0;
  g_signal_connect(about, "response", G_CALLBACK(RecordResponse), &response);
  GtkWidget* ok = gtk_window_get_default_widget(GTK_WINDOW(about));
  ASSERT_TRUE(GTK_IS_BUTTON(ok));
  // Clicking emits the response synchronously, so it is recorded by the next line although no
  // dialog loop is running.
  gtk_button_clicked(GTK_BUTTON(ok));
  // The box answers with the program's own command number, 1, not with GTK's negative response
  // codes.
  EXPECT_EQ(response, kCommandOk);
  gtk_widget_destroy(about);
}

}  // namespace
