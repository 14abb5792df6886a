#include "update_dialog.h"

#include "main_loop.h"
#include "pelmo_update_app.h"
#include "program_icon.h"
#include "update_dialog_test_control.h"

namespace {

constexpr char kCaption[] = "PelmoUpdate";
constexpr char kVersionFileFailure[] = "获取升级信息失败";

// The template's layout, in dialog units: client area, buttons, progress bar, text line.
constexpr DialogRect kClientUnits{0, 0, 272, 62};
constexpr DialogRect kOkUnits{215, 7, 50, 16};
constexpr DialogRect kCancelUnits{215, 25, 50, 16};
constexpr DialogRect kProgressUnits{20, 31, 186, 14};
constexpr DialogRect kTextUnits{20, 14, 181, 8};

// GTK's own buttons and progress bar are taller than the template's controls; these rules fit
// them into their rectangles, in the template's font. Scoped to the dialog by its class.
constexpr char kDialogCss[] =
    "window.pelmo-update-dialog { font-family: \"宋体\", \"SimSun\", \"WenQuanYi Zen Hei\", "
    "sans-serif; font-size: 9pt; }\n"
    "window.pelmo-update-dialog button { min-height: 0; min-width: 0; padding: 0 4px; }\n"
    "window.pelmo-update-dialog progressbar trough,\n"
    "window.pelmo-update-dialog progressbar progress { min-height: 17px; }\n";

void PlaceControl(GtkWidget* layout, GtkWidget* control, const DialogRect& units) {
  DialogRect pixels = DialogUnitsToPixels(units);
  gtk_widget_set_size_request(control, pixels.width, pixels.height);
  gtk_fixed_put(GTK_FIXED(layout), control, pixels.x, pixels.y);
}

void InstallDialogCss() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kDialogCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

UpdateCheckSettings SettingsOf(const CPelmoUpdateApp& app) {
  UpdateCheckSettings settings;
  settings.update_url = app.m_strUpdateUrl;
  settings.config_path = app.m_strConfigPath;
  settings.folder = app.m_strFolder;
  settings.package_path = app.m_strPackagePath;
  settings.seconds = 10;
  return settings;
}

}  // namespace

CPelmoUpdateDlg::CPelmoUpdateDlg(const CPelmoUpdateApp& app)
    : m_hIcon(CreateProgramIcon(48)), m_check(SettingsOf(app), PostToMainLoop, this) {
  InstallDialogCss();
  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(m_window);
  gtk_style_context_add_class(gtk_widget_get_style_context(m_window), "pelmo-update-dialog");
  gtk_window_set_title(GTK_WINDOW(m_window), kCaption);
  gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
  gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
  gtk_window_set_type_hint(GTK_WINDOW(m_window), GDK_WINDOW_TYPE_HINT_DIALOG);

  m_layout = gtk_fixed_new();
  DialogRect client = DialogUnitsToPixels(kClientUnits);
  gtk_widget_set_size_request(m_layout, client.width, client.height);
  gtk_container_add(GTK_CONTAINER(m_window), m_layout);

  m_text = gtk_label_new(UpdateStageText(UpdateStage::kOpened));
  gtk_label_set_xalign(GTK_LABEL(m_text), 0);
  gtk_label_set_ellipsize(GTK_LABEL(m_text), PANGO_ELLIPSIZE_END);
  PlaceControl(m_layout, m_text, kTextUnits);

  m_progress = gtk_progress_bar_new();
  PlaceControl(m_layout, m_progress, kProgressUnits);

  m_okButton = gtk_button_new_with_label("确定");
  gtk_widget_set_can_default(m_okButton, TRUE);
  PlaceControl(m_layout, m_okButton, kOkUnits);
  m_cancelButton = gtk_button_new_with_label("取消");
  PlaceControl(m_layout, m_cancelButton, kCancelUnits);
  gtk_window_set_default(GTK_WINDOW(m_window), m_okButton);

  g_signal_connect(m_okButton, "clicked", G_CALLBACK(OnOkClicked), this);
  g_signal_connect(m_cancelButton, "clicked", G_CALLBACK(OnCancelClicked), this);
  g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(m_window, "key-press-event", G_CALLBACK(OnKeyPress), this);

  m_testControl = TestControl::FromEnvironment(this);
}

CPelmoUpdateDlg::~CPelmoUpdateDlg() {
  m_check.Abandon();
  m_testControl.reset();
  if (m_messageBox != nullptr) gtk_widget_destroy(m_messageBox);
  gtk_widget_destroy(m_window);
  g_object_unref(m_window);
  if (m_loop != nullptr) g_main_loop_unref(m_loop);
  g_object_unref(m_hIcon);
}

void CPelmoUpdateDlg::DoModal() {
  m_loop = g_main_loop_new(nullptr, FALSE);
  OnInitDialog();
  if (!m_ended) g_main_loop_run(m_loop);
  m_check.Abandon();
  // Run what the workers queued before they ended (the abandoned check ignores it), with a
  // bound in case some source stays ready.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (m_testControl != nullptr) TestControl::Report("ended");
}

void CPelmoUpdateDlg::OnInitDialog() {
  // The large icon and a small one drawn for its size, as the window manager picks.
  GdkPixbuf* small_icon = CreateProgramIcon(16);
  GList* icons = g_list_append(g_list_append(nullptr, m_hIcon), small_icon);
  gtk_window_set_icon_list(GTK_WINDOW(m_window), icons);
  g_list_free(icons);
  g_object_unref(small_icon);
  gtk_widget_show_all(m_window);
  gtk_widget_grab_focus(m_okButton);
  if (m_testControl != nullptr) {
    TestControl::Report("opened");
    m_testControl->PrintState();
  }
  m_check.Start();
}

void CPelmoUpdateDlg::OnStageChanged(UpdateStage stage) {
  gtk_label_set_text(GTK_LABEL(m_text), UpdateStageText(stage));
  switch (stage) {
    case UpdateStage::kDownloading:
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_progress), 0);
      break;
    case UpdateStage::kDownloaded:
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_progress), 1);
      break;
    case UpdateStage::kVersionFileFailed:
      ShowVersionFileFailure();
      break;
    default:
      break;
  }
}

void CPelmoUpdateDlg::OnPackageProgress(uint64_t received, uint64_t total) {
  if (total == 0) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(m_progress));
    return;
  }
  double fraction = static_cast<double>(received) / static_cast<double>(total);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_progress), fraction > 1 ? 1 : fraction);
}

void CPelmoUpdateDlg::ShowVersionFileFailure() {
  if (m_messageBox != nullptr) return;
  m_messageBox = gtk_message_dialog_new(GTK_WINDOW(m_window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                        GTK_BUTTONS_NONE, "%s", kVersionFileFailure);
  gtk_window_set_title(GTK_WINDOW(m_messageBox), kCaption);
  gtk_window_set_icon(GTK_WINDOW(m_messageBox), m_hIcon);
  gtk_dialog_add_button(GTK_DIALOG(m_messageBox), "确定", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(m_messageBox), GTK_RESPONSE_OK);
  g_signal_connect(m_messageBox, "response", G_CALLBACK(OnMessageBoxResponse), this);
  gtk_widget_show_all(m_messageBox);
  if (m_testControl != nullptr) m_testControl->PrintMessageBox(m_messageBox);
}

void CPelmoUpdateDlg::EndDialog(const char* why) {
  if (m_ended) return;
  m_ended = true;
  if (m_testControl != nullptr) TestControl::Report(std::string("closed ") + why);
  // The window goes at once; a download still running is abandoned after the loop ends.
  if (m_messageBox != nullptr) gtk_widget_hide(m_messageBox);
  gtk_widget_hide(m_window);
  gdk_display_flush(gdk_display_get_default());
  if (m_loop != nullptr) g_main_loop_quit(m_loop);
}

void CPelmoUpdateDlg::OnOkClicked(GtkButton*, gpointer self) {
  static_cast<CPelmoUpdateDlg*>(self)->EndDialog("ok");
}

void CPelmoUpdateDlg::OnCancelClicked(GtkButton*, gpointer self) {
  static_cast<CPelmoUpdateDlg*>(self)->EndDialog("cancel");
}

gboolean CPelmoUpdateDlg::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<CPelmoUpdateDlg*>(self)->EndDialog("close");
  return TRUE;
}

gboolean CPelmoUpdateDlg::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<CPelmoUpdateDlg*>(self)->EndDialog("cancel");
  return TRUE;
}

void CPelmoUpdateDlg::OnMessageBoxResponse(GtkDialog* box, gint, gpointer data) {
  auto* self = static_cast<CPelmoUpdateDlg*>(data);
  gtk_widget_destroy(GTK_WIDGET(box));
  self->m_messageBox = nullptr;
  if (self->m_testControl != nullptr) TestControl::Report("message closed");
}
