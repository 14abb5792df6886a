// SPDX-License-Identifier: Apache-2.0
// PelmoStatistic: counts an install or a login by a visit to the maker's counting page in a
// window that is never shown. The exit code is the only outcome the caller sees.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "counting_page.h"
#include "main_window.h"
#include "message_loop.h"
#include "settings.h"
#include "visit_environment.h"

namespace {

struct CloseTarget {
  MessageLoop* loop;
  MainWindow* window;
};

// SIGTERM and SIGINT are this platform's close request: the window turns it into Cancel.
gboolean OnCloseSignal(gpointer data) {
  auto* target = static_cast<CloseTarget*>(data);
  if (target->window != nullptr) {
    target->window->OnCommand(kCommandCancel);
  } else {
    target->loop->PostQuit(kCommandCancel);
  }
  return G_SOURCE_CONTINUE;
}

GLogWriterOutput DropLogMessage(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}
void DropText(const gchar*) {}

// The program shows and prints nothing on any path, library warnings included.
void SilenceLibraryMessages() {
  g_log_set_writer_func(DropLogMessage, nullptr, nullptr);
  g_set_print_handler(DropText);
  g_set_printerr_handler(DropText);
}

// Opens the display for GTK. Xlib writes a display's refusal of the connection (the server's
// reason, such as a missing authorization) straight to standard error, past GLib's handlers,
// so standard error points at /dev/null meanwhile and is restored afterwards.
bool OpenDisplaySilently() {
  int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_stderr >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
  if (null_fd >= 0) close(null_fd);
  // GTK is given no arguments: the command tail is ours alone.
  bool opened = gtk_init_check(nullptr, nullptr);
  if (saved_stderr >= 0) {
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
  }
  return opened;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> command_tail;
  for (int i = 1; i < argc; ++i) command_tail.emplace_back(argv[i]);
  std::optional<std::string> page_path = CountingPagePath(command_tail);
  if (!page_path) return kExitCodeNoRun;

  // Before any thread starts (the signal sources start GLib's worker) and before GTK and
  // WebKit's processes, which inherit the environment.
  SetVisitEnvironment();

  SilenceLibraryMessages();
  MessageLoop loop;
  CloseTarget close_target{&loop, nullptr};
  g_unix_signal_add(SIGTERM, OnCloseSignal, &close_target);
  g_unix_signal_add(SIGINT, OnCloseSignal, &close_target);

  if (!OpenDisplaySilently()) return kExitCodeNoRun;
  std::unique_ptr<MainWindow> window =
      MainWindow::Create(CountingPageUrl(MakerBaseUrl(), *page_path), &loop, CaFilePath());
  if (!window) return kExitCodeNoRun;
  close_target.window = window.get();
  int exit_code = loop.Run();
  close_target.window = nullptr;
  window.reset();
  return exit_code;
}
