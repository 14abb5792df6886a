// SPDX-License-Identifier: Apache-2.0
#include "update_dialog.h"

#include <gtk/gtk.h>

#include <utility>

#include "main_loop.h"
#include "program_icon.h"
#include "test_hooks.h"
#include "user_texts.h"

namespace {

// The dialog's layout, in dialog units: client area, buttons, progress bar, text line.
constexpr DialogRect kClientUnits{0, 0, 272, 62};
// In pixels this is 323, 11, 75, 24: 215 * 6 / 4 = 322.5 and 7 * 12 / 8 = 10.5 are rounded away
// from zero. The button thus ends at 35, three pixels above the Cancel button, which starts at 38.
constexpr DialogRect kOkUnits{215, 7, 50, 16};
constexpr DialogRect kCancelUnits{215, 25, 50, 16};
constexpr DialogRect kProgressUnits{20, 31, 186, 14};
constexpr DialogRect kTextUnits{20, 14, 181, 8};

// GTK's own buttons and progress bar are taller than the dialog's controls; these rules fit
// them into their rectangles, in the dialog's font. Scoped to the dialog by its class.
constexpr char kDialogCss[] =
    "window.pelmo-update-dialog { font-family: \"宋体\", \"SimSun\", \"WenQuanYi Zen Hei\", "
    "sans-serif; font-size: 9pt; }\n"
    "window.pelmo-update-dialog button { min-height: 0; min-width: 0; padding: 0 4px; }\n"
    "window.pelmo-update-dialog progressbar trough,\n"
    "window.pelmo-update-dialog progressbar progress { min-height: 17px; }\n";

void PlaceControl(GtkWidget* layout, GtkWidget* control, const DialogRect& units) {
  DialogRect pixels = DialogUnitsToPixels(units);
  // A size request is a minimum in GTK. A control whose own minimum is larger would outgrow its
  // rectangle, which is why the style rules above lower those minimums.
  gtk_widget_set_size_request(control, pixels.width, pixels.height);
  gtk_fixed_put(GTK_FIXED(layout), control, pixels.x, pixels.y);
}

void InstallDialogCss() {
  // The provider is attached to the screen and outlasts the dialog, so a second dialog in the same
  // process must not add it again.
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kDialogCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference from here on.
  g_object_unref(provider);
}

}  // namespace

CPelmoUpdateDlg::CPelmoUpdateDlg(UpdateCheckSettings settings)
    : m_hIcon(CreateProgramIcon(48)), check_(std::move(settings), PostToMainLoop, this) {
  InstallDialogCss();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK owns a toplevel window and drops it on destroy. The extra reference keeps window_ valid
  // until the destructor gives it up.
  g_object_ref_sink(window_);
  gtk_style_context_add_class(gtk_widget_get_style_context(window_), "pelmo-update-dialog");
  gtk_window_set_title(GTK_WINDOW(window_), kDialogCaption);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);

  layout_ = gtk_fixed_new();
  DialogRect client = DialogUnitsToPixels(kClientUnits);
  gtk_widget_set_size_request(layout_, client.width, client.height);
  gtk_container_add(GTK_CONTAINER(window_), layout_);

  text_ = gtk_label_new(UpdateStageText(UpdateStage::kOpened));
  gtk_label_set_xalign(GTK_LABEL(text_), 0);
  // Text too long for the line is cut with an ellipsis instead of widening the label beyond its
  // place in the fixed layout.
  gtk_label_set_ellipsize(GTK_LABEL(text_), PANGO_ELLIPSIZE_END);
  PlaceControl(layout_, text_, kTextUnits);

  progress_ = gtk_progress_bar_new();
  PlaceControl(layout_, progress_, kProgressUnits);

  ok_button_ = gtk_button_new_with_label(kOkButtonText);
  // Has to come before gtk_window_set_default() below, which needs a widget that can be the
  // default; Enter then presses OK.
  gtk_widget_set_can_default(ok_button_, TRUE);
  PlaceControl(layout_, ok_button_, kOkUnits);
  cancel_button_ = gtk_button_new_with_label(kCancelButtonText);
  PlaceControl(layout_, cancel_button_, kCancelUnits);
  gtk_window_set_default(GTK_WINDOW(window_), ok_button_);

  g_signal_connect(ok_button_, "clicked", G_CALLBACK(OnOkClicked), this);
  g_signal_connect(cancel_button_, "clicked", G_CALLBACK(OnCancelClicked), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKeyPress), this);

  // Comes last, when the widgets exist. It may yield null, so each use tests the pointer.
  test_control_ = TestDialogControl(this);
}

CPelmoUpdateDlg::~CPelmoUpdateDlg() {
  // First of all, so that no message can reach OnStageChanged() or OnPackageProgress() once the
  // widgets are gone. After DoModal() this is a repeat without effect.
  check_.Abandon();
  test_control_.reset();
  if (message_box_ != nullptr) gtk_widget_destroy(message_box_);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  g_object_unref(m_hIcon);
}

void CPelmoUpdateDlg::DoModal(bool check) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  OnInitDialog(check);
  // A quit before the loop runs would be lost, since g_main_loop_run() marks the loop as running
  // again. A dialog already ended in OnInitDialog() must therefore skip it, or it would wait
  // forever.
  if (!ended_) g_main_loop_run(loop_);
  check_.Abandon();
  // Run what the workers queued before they ended (the abandoned check ignores it), with a
  // bound in case some source stays ready.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (test_control_ != nullptr) test_control_->Report("ended");
}

void CPelmoUpdateDlg::OnInitDialog(bool check) {
  // The large icon and a small one drawn for its size, as the window manager picks.
  GdkPixbuf* small_icon = CreateProgramIcon(16);
  GList* icons = g_list_append(g_list_append(nullptr, m_hIcon), small_icon);
  // The window takes its own references to the icons, so the list and the small icon can be
  // released below. m_hIcon stays with the dialog for the message box.
  gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
  g_list_free(icons);
  g_object_unref(small_icon);
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(ok_button_);
  if (test_control_ != nullptr) {
    test_control_->Report("opened");
    test_control_->PrintState();
  }
  if (check) {
    check_.Start();
  } else {
    // The check is never started on this path; the observer method is called directly to set the
    // text line.
    OnStageChanged(UpdateStage::kPackageManaged);
  }
}

void CPelmoUpdateDlg::OnStageChanged(UpdateStage stage) {
  gtk_label_set_text(GTK_LABEL(text_), UpdateStageText(stage));
  switch (stage) {
    case UpdateStage::kDownloading:
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), 0);
      break;
    case UpdateStage::kDownloaded:
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), 1);
      break;
    case UpdateStage::kVersionFileFailed:
      ShowVersionFileFailure();
      break;
    // The remaining stages change the text line only, so a refused offer or a failed download
    // raises no message box.
    default:
      break;
  }
}

void CPelmoUpdateDlg::OnPackageProgress(uint64_t received, uint64_t total) {
  // Without a total there is no fraction to show and the division below would be by zero, so the
  // bar just moves.
  if (total == 0) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress_));
    return;
  }
  double fraction = static_cast<double>(received) / static_cast<double>(total);
  // Capped at full: 1100 bytes received of an announced 1000 would give 1.1.
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), fraction > 1 ? 1 : fraction);
}

void CPelmoUpdateDlg::ShowVersionFileFailure() {
  if (message_box_ != nullptr) return;
  // The box is shown without gtk_dialog_run(), so no nested loop starts and OnMessageBoxResponse()
  // closes it. The text goes through "%s" so that a percent sign in it is not read as a format.
  message_box_ = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                        GTK_BUTTONS_NONE, "%s", kVersionFileFailedText);
  gtk_window_set_title(GTK_WINDOW(message_box_), kDialogCaption);
  gtk_window_set_icon(GTK_WINDOW(message_box_), m_hIcon);
  gtk_dialog_add_button(GTK_DIALOG(message_box_), kOkButtonText, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(message_box_), GTK_RESPONSE_OK);
  g_signal_connect(message_box_, "response", G_CALLBACK(OnMessageBoxResponse), this);
  gtk_widget_show_all(message_box_);
  if (test_control_ != nullptr) test_control_->PrintMessageBox();
}

void CPelmoUpdateDlg::EndDialog(const char* why) {
  // Several events can ask for the end; the first one wins and its reason is the one reported.
  if (ended_) return;
  ended_ = true;
  if (test_control_ != nullptr) test_control_->Report(std::string("closed ") + why);
  // The window goes at once; a download still running is abandoned after the loop ends.
  if (message_box_ != nullptr) gtk_widget_hide(message_box_);
  gtk_widget_hide(window_);
  // Sends the hiding to the display now, because DoModal() may next block in Abandon() while the
  // workers finish, with no loop running to do it.
  gdk_display_flush(gdk_display_get_default());
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void CPelmoUpdateDlg::OnOkClicked(GtkButton*, void* self) {
  static_cast<CPelmoUpdateDlg*>(self)->EndDialog("ok");
}

void CPelmoUpdateDlg::OnCancelClicked(GtkButton*, void* self) {
  static_cast<CPelmoUpdateDlg*>(self)->EndDialog("cancel");
}

int CPelmoUpdateDlg::OnDeleteEvent(GtkWidget*, GdkEvent*, void* self) {
  static_cast<CPelmoUpdateDlg*>(self)->EndDialog("close");
  // TRUE keeps GTK from destroying the window itself; the destructor does that.
  return TRUE;
}

int CPelmoUpdateDlg::OnKeyPress(GtkWidget*, GdkEventKey* event, void* self) {
  // FALSE hands other keys on to GTK, so Tab and Enter keep their usual effect.
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<CPelmoUpdateDlg*>(self)->EndDialog("cancel");
  return TRUE;
}

void CPelmoUpdateDlg::OnMessageBoxResponse(GtkDialog* box, int, void* data) {
  auto* self = static_cast<CPelmoUpdateDlg*>(data);
  gtk_widget_destroy(GTK_WIDGET(box));
  // Cleared so that the destructor does not destroy the box a second time. The dialog itself stays
  // open.
  self->message_box_ = nullptr;
  if (self->test_control_ != nullptr) self->test_control_->Report("message closed");
}
