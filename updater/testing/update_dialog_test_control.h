// SPDX-License-Identifier: Apache-2.0
#pragma once

// The update dialog's test seam, for the dialog tests and the demo only; the dialog works the
// same without it.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "update_dialog.h"

/// In a test build, when the environment variable PELMO_UPDATE_DIALOG_CONTROL names a FIFO
/// (test_hooks.h), the dialog prints what its widgets show to standard output, one line per
/// change, and takes commands from that FIFO, one per line: "ok", "cancel", "close", "default" (activates the default button),
/// "escape", "message-ok" and "state".
class CPelmoUpdateDlg::TestControl : public DialogTestControl {
 public:
  /// The control for the FIFO at control_path, or nullptr when that is not a FIFO. Call once the
  /// dialog's widgets exist.
  static std::unique_ptr<DialogTestControl> Open(CPelmoUpdateDlg* dialog,
                                                 const std::string& control_path);
  ~TestControl() override;
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

  void Report(const std::string& line) override;
  void PrintState() override;
  void PrintMessageBox() override;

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
