// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "update_check.h"

// The GTK types the dialog holds; only update_dialog_gtk.cc needs their definitions.
typedef union _GdkEvent GdkEvent;
typedef struct _GdkEventKey GdkEventKey;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GMainLoop GMainLoop;
typedef struct _GtkButton GtkButton;
typedef struct _GtkDialog GtkDialog;
typedef struct _GtkWidget GtkWidget;

/// A rectangle of the dialog's layout, in dialog units or in pixels.
struct DialogRect {
  int x, y, width, height;
};

/// Dialog units to pixels as the dialog's 9-point font gives them at 96 dots per inch:
/// a horizontal unit is a quarter of its average character width (6 pixels), a vertical one
/// an eighth of its height (12 pixels), rounded to the nearest pixel.
DialogRect DialogUnitsToPixels(const DialogRect& units);

/// What a test build of the program watches and drives of the dialog (the test seam, made in
/// test_hooks.cc); the shipped program has none.
class DialogTestControl {
 public:
  virtual ~DialogTestControl() = default;
  /// Prints one line of the dialog's course: "opened", "closed <why>", "ended", ...
  virtual void Report(const std::string& line) = 0;
  /// Everything the window shows, one line per item.
  virtual void PrintState() = 0;
  /// The message box the dialog shows now.
  virtual void PrintMessageBox() = 0;
};

/// The update dialog: caption "PelmoUpdate", one text line, a progress bar, the buttons "确定"
/// (default) and "取消"; fixed size. It runs an UpdateCheck and shows where it stands. OK,
/// Cancel, Escape and the window's close button end it at any moment.
///
/// Tests and the demo watch and drive it through its test seam (update_dialog_test_control.h).
class CPelmoUpdateDlg : public UpdateCheckObserver {
 public:
  /// Builds the window (not shown yet) for a check with these settings. GTK must be
  /// initialised.
  explicit CPelmoUpdateDlg(UpdateCheckSettings settings);
  ~CPelmoUpdateDlg() override;
  CPelmoUpdateDlg(const CPelmoUpdateDlg&) = delete;
  CPelmoUpdateDlg& operator=(const CPelmoUpdateDlg&) = delete;

  /// Shows the dialog, starts the check (when check is true) and runs the main loop until the
  /// dialog ends; then abandons whatever still runs and waits for it. Without the check the
  /// text line tells that the system's package manager updates this installation.
  void DoModal(bool check = true);

  void OnStageChanged(UpdateStage stage) override;
  void OnPackageProgress(uint64_t received, uint64_t total) override;

  /// Why the dialog's check failed; empty when it did not (or never ran).
  const std::string& failure() const { return check_.failure(); }

  class TestControl;  // the test seam, in update_dialog_test_control.h

 private:
  void OnInitDialog(bool check);
  void ShowVersionFileFailure();
  /// Ends the dialog; why is "ok", "cancel" or "close" (for the test output).
  void EndDialog(const char* why);

  // GTK signal handlers (gboolean is an int, gpointer a void*).
  static void OnOkClicked(GtkButton* button, void* self);
  static void OnCancelClicked(GtkButton* button, void* self);
  static int OnDeleteEvent(GtkWidget* widget, GdkEvent* event, void* self);
  static int OnKeyPress(GtkWidget* widget, GdkEventKey* event, void* self);
  static void OnMessageBoxResponse(GtkDialog* box, int response, void* self);

  GdkPixbuf* m_hIcon = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* layout_ = nullptr;
  GtkWidget* text_ = nullptr;
  GtkWidget* progress_ = nullptr;
  GtkWidget* ok_button_ = nullptr;
  GtkWidget* cancel_button_ = nullptr;
  GtkWidget* message_box_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool ended_ = false;
  UpdateCheck check_;
  std::unique_ptr<DialogTestControl> test_control_;
};
