// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "message_loop.h"
#include "page_origin.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GTlsCertificate GTlsCertificate;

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
///
/// The page stays in its lane: every load from another origin (host, port or scheme) is
/// blocked by a content filter, navigations away from the page's origin, new windows and
/// permission requests are refused. An https page is verified against the system's store, or
/// against the CA file ca_file as well when one is named; a TLS error fails the load.
class MainWindow {
 public:
  /// Builds the window, starts loading page_url (an http or https address; anything else is
  /// not loaded) and starts the visit timer. Returns nullptr when no window can be made (no
  /// display). Needs gtk_init to have succeeded.
  static std::unique_ptr<MainWindow> Create(const std::string& page_url, MessageLoop* loop,
                                            const std::string& ca_file = std::string());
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
  MainWindow(MessageLoop* loop, const std::string& ca_file) : loop_(loop), ca_file_(ca_file) {}
  void Build(const std::string& page_url);
  void LoadPage(const std::string& page_url);
  bool IsPageOrigin(const char* url) const;
  void EndRun(int exit_code);
  void DestroyWindow();

  static int OnVisitTimer(void* self);
  static int OnDeleteEvent(GtkWidget* widget, void* event, void* self);
  static int OnKeyPress(GtkWidget* widget, void* event, void* self);
  static int OnDecidePolicy(GtkWidget* web_view, void* decision, int type, void* self);
  static int OnTlsError(GtkWidget* web_view, const char* failing_url, GTlsCertificate* certificate,
                        int errors, void* self);

  MessageLoop* loop_;
  GtkWidget* window_ = nullptr;
  GtkWidget* web_view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  unsigned visit_timer_ = 0;
  std::string ca_file_;
  std::optional<PageOrigin> page_origin_;  ///< nullopt: no page, nothing may load
  /// How often the page was asked for again after its certificate verified against the CA file.
  int ca_file_retries_ = 0;
  static constexpr int kCaFileRetries = 3;
};
