#pragma once

#include <memory>
#include <string>

#include "message_loop.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;

/// Commands of the main window. OK and Cancel end the run with their own number as the exit
/// code, so those two numbers are what the browser sees.
enum MainWindowCommand : int {
  kCommandOk = 1,
  kCommandCancel = 2,   ///< also what a close request and the Escape key turn into
  kCommandAbout = 100,  ///< shows the About box; a number apart from the exit codes
};

/// Exit code when no run takes place: no command word, or no window (no display).
constexpr int kExitCodeNoRun = 0;
/// Exit code when the visit timer ends the run (the normal end).
constexpr int kExitCodeTimer = 2;
/// How long the counting page is given before the run ends.
constexpr unsigned kVisitMilliseconds = 7000;

/// What the main window does with a command.
struct CommandAction {
  enum class Kind { kEndRun, kShowAbout, kNothing };
  Kind kind;
  int exit_code;  ///< the code the run ends with, for kEndRun
};
CommandAction ActionForCommand(int command_id);

/// Dialog units of the window's layout converted to pixels, for a dialog font whose
/// average character is 6 x 13 pixels (rounded as the dialog manager does).
int DialogUnitsToPixelsX(int units);
int DialogUnitsToPixelsY(int units);

/// The program's main window: a GTK window that is never shown, holding a web view with an
/// ephemeral web context. It loads the counting page and ends the run through the message
/// loop after kVisitMilliseconds, or at once on a closing command.
class MainWindow {
 public:
  /// Builds the window, starts loading page_url and starts the visit timer. Returns nullptr
  /// when no window can be made (no display). Needs gtk_init to have succeeded.
  static std::unique_ptr<MainWindow> Create(const std::string& page_url, MessageLoop* loop);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  /// Handles a command: OK and Cancel destroy the window and end the run with their id;
  /// About opens the About box modally; anything else is ignored.
  void OnCommand(int command_id);

  /// The GTK window, or nullptr once it has been destroyed.
  GtkWidget* window() const { return window_; }
  /// The web view inside the window, or nullptr once the window has been destroyed.
  GtkWidget* web_view() const { return web_view_; }

 private:
  explicit MainWindow(MessageLoop* loop) : loop_(loop) {}
  void Build(const std::string& page_url);
  void EndRun(int exit_code);
  void DestroyWindow();

  static int OnVisitTimer(void* self);
  static int OnDeleteEvent(GtkWidget* widget, void* event, void* self);
  static int OnKeyPress(GtkWidget* widget, void* event, void* self);

  MessageLoop* loop_;
  GtkWidget* window_ = nullptr;
  GtkWidget* web_view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  unsigned visit_timer_ = 0;
};
