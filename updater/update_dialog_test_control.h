#pragma once

// The update dialog's test seam, for the dialog tests and the demo only; the dialog works the
// same without it.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "update_dialog.h"

/// When the environment variable PELMO_UPDATE_DIALOG_CONTROL names a FIFO, the dialog prints
/// what its widgets show to standard output, one line per change, and takes commands from that
/// FIFO, one per line: "ok", "cancel", "close", "default" (activates the default button),
/// "escape", "message-ok" and "state".
class CPelmoUpdateDlg::TestControl {
 public:
  /// The control the environment asks for, or nullptr: no variable, or a path that is not a
  /// FIFO. Call once the dialog's widgets exist.
  static std::unique_ptr<TestControl> FromEnvironment(CPelmoUpdateDlg* dialog);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

  /// Prints one line of the dialog's course: "opened", "closed <why>", "ended", ...
  static void Report(const std::string& line);
  /// Everything the window shows, one line per item.
  void PrintState();
  void PrintMessageBox(GtkWidget* box);

 private:
  TestControl(CPelmoUpdateDlg* dialog, int fd);
  void PrintText();
  void PrintProgress();
  void PrintButton(GtkWidget* button);
  void RunCommand(const std::string& command);

  static gboolean OnReadable(GIOChannel* channel, GIOCondition, gpointer data);
  static void OnTextChanged(GObject*, GParamSpec*, gpointer data);
  static void OnFractionChanged(GObject*, GParamSpec*, gpointer data);
  static gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer data);

  CPelmoUpdateDlg* dialog_;
  int fd_;
  GIOChannel* channel_ = nullptr;
  guint watch_ = 0;
  int percent_ = 0;
};
