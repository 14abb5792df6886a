#include "update_dialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "pelmo_update_app.h"

namespace {

constexpr char kCaption[] = "PelmoUpdate";
constexpr char kVersionFileFailure[] = "获取升级信息失败";

// The template's layout, in dialog units: client area, buttons, progress bar, text line.
constexpr DialogRect kClientUnits{0, 0, 272, 62};
constexpr DialogRect kOkUnits{215, 7, 50, 16};
constexpr DialogRect kCancelUnits{215, 25, 50, 16};
constexpr DialogRect kProgressUnits{20, 31, 186, 14};
constexpr DialogRect kTextUnits{20, 14, 181, 8};

// Base units of the template's font (9 points at 96 dots per inch).
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 12;

// GTK's own buttons and progress bar are taller than the template's controls; these rules fit
// them into their rectangles, in the template's font. Scoped to the dialog by its class.
constexpr char kDialogCss[] =
    "window.pelmo-update-dialog { font-family: \"宋体\", \"SimSun\", \"WenQuanYi Zen Hei\", "
    "sans-serif; font-size: 9pt; }\n"
    "window.pelmo-update-dialog button { min-height: 0; min-width: 0; padding: 0 4px; }\n"
    "window.pelmo-update-dialog progressbar trough,\n"
    "window.pelmo-update-dialog progressbar progress { min-height: 17px; }\n";

int RoundedScale(int value, int numerator, int denominator) {
  return static_cast<int>(std::lround(static_cast<double>(value) * numerator / denominator));
}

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

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void PostToMainLoop(std::function<void()> task) {
  using Task = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

DialogRect DialogUnitsToPixels(const DialogRect& units) {
  return {RoundedScale(units.x, kBaseUnitX, 4), RoundedScale(units.y, kBaseUnitY, 8),
          RoundedScale(units.width, kBaseUnitX, 4), RoundedScale(units.height, kBaseUnitY, 8)};
}

GdkPixbuf* CreateProgramIcon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 48.0, size / 48.0);
  // A blue rounded square with a white arrow pointing down into a tray.
  double r = 8;
  cairo_new_sub_path(cr);
  cairo_arc(cr, 48 - r - 2, r + 2, r, -M_PI / 2, 0);
  cairo_arc(cr, 48 - r - 2, 48 - r - 2, r, 0, M_PI / 2);
  cairo_arc(cr, r + 2, 48 - r - 2, r, M_PI / 2, M_PI);
  cairo_arc(cr, r + 2, r + 2, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.13, 0.45, 0.82);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, 20, 9, 8, 16);
  cairo_fill(cr);
  cairo_move_to(cr, 12, 24);
  cairo_line_to(cr, 36, 24);
  cairo_line_to(cr, 24, 35);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_rectangle(cr, 10, 37, 28, 4);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return icon;
}

/// The test-only window on the dialog: prints what the widgets show and takes commands from a
/// FIFO (see the class comment of CPelmoUpdateDlg).
class CPelmoUpdateDlg::TestControl {
 public:
  TestControl(CPelmoUpdateDlg* dialog, int fd) : dialog_(dialog), fd_(fd) {
    channel_ = g_io_channel_unix_new(fd_);
    g_io_channel_set_encoding(channel_, nullptr, nullptr);
    watch_ = g_io_add_watch(channel_, G_IO_IN, &TestControl::OnReadable, this);
    g_signal_connect(dialog_->m_text, "notify::label", G_CALLBACK(&TestControl::OnTextChanged),
                     this);
    g_signal_connect(dialog_->m_progress, "notify::fraction",
                     G_CALLBACK(&TestControl::OnFractionChanged), this);
    g_signal_connect(dialog_->m_window, "map-event", G_CALLBACK(&TestControl::OnMapped), this);
  }

  ~TestControl() {
    g_source_remove(watch_);
    g_io_channel_unref(channel_);
    close(fd_);
  }

  /// Everything the window shows, one line per item.
  void PrintState() {
    PrintLine(std::string("caption ") + gtk_window_get_title(GTK_WINDOW(dialog_->m_window)));
    PrintLine(std::string("resizable ") +
              (gtk_window_get_resizable(GTK_WINDOW(dialog_->m_window)) ? "1" : "0"));
    GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(dialog_->m_window));
    PrintLine(icon == nullptr ? std::string("icon none")
                              : "icon " + std::to_string(gdk_pixbuf_get_width(icon)) + "x" +
                                    std::to_string(gdk_pixbuf_get_height(icon)));
    PrintText();
    PrintProgress();
    PrintButton(dialog_->m_okButton);
    PrintButton(dialog_->m_cancelButton);
  }

  void PrintMessageBox(GtkWidget* box) {
    GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(box));
    gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    PrintLine(std::string("message ") + gtk_window_get_title(GTK_WINDOW(box)) + " " +
              (text != nullptr ? text : "") +
              (owner == GTK_WINDOW(dialog_->m_window) ? " owned" : " unowned") +
              (gtk_window_get_modal(GTK_WINDOW(box)) ? " modal" : ""));
    g_free(text);
  }

 private:
  void PrintText() {
    PrintLine(std::string("text ") + gtk_label_get_text(GTK_LABEL(dialog_->m_text)));
  }

  void PrintProgress() {
    double fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(dialog_->m_progress));
    percent_ = static_cast<int>(fraction * 100);
    PrintLine("progress " + std::to_string(percent_));
  }

  void PrintButton(GtkWidget* button) {
    PrintLine(std::string("button ") + gtk_button_get_label(GTK_BUTTON(button)) +
              (gtk_widget_is_sensitive(button) ? " enabled" : " disabled") +
              (gtk_widget_has_default(button) ? " default" : ""));
  }

  void RunCommand(const std::string& command) {
    if (command == "ok") {
      gtk_button_clicked(GTK_BUTTON(dialog_->m_okButton));
    } else if (command == "cancel") {
      gtk_button_clicked(GTK_BUTTON(dialog_->m_cancelButton));
    } else if (command == "close") {
      gtk_window_close(GTK_WINDOW(dialog_->m_window));
    } else if (command == "default") {
      gtk_window_activate_default(GTK_WINDOW(dialog_->m_window));
    } else if (command == "escape") {
      GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog_->m_window)));
      event->key.keyval = GDK_KEY_Escape;
      gboolean handled = FALSE;
      g_signal_emit_by_name(dialog_->m_window, "key-press-event", event, &handled);
      gdk_event_free(event);
    } else if (command == "message-ok") {
      if (dialog_->m_messageBox == nullptr) {
        PrintLine("no message");
        return;
      }
      GtkWidget* button =
          gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog_->m_messageBox), GTK_RESPONSE_OK);
      gtk_button_clicked(GTK_BUTTON(button));
    } else if (command == "state") {
      PrintState();
    } else {
      PrintLine("unknown " + command);
    }
  }

  static gboolean OnReadable(GIOChannel* channel, GIOCondition, gpointer data) {
    auto* self = static_cast<TestControl*>(data);
    gchar* line = nullptr;
    gsize terminator = 0;
    while (g_io_channel_read_line(channel, &line, nullptr, &terminator, nullptr) ==
           G_IO_STATUS_NORMAL) {
      std::string command(line, terminator);
      g_free(line);
      line = nullptr;
      self->RunCommand(command);
      // A command may have ended the dialog; later lines are not for it.
      if (self->dialog_->m_ended) break;
    }
    g_free(line);
    return G_SOURCE_CONTINUE;
  }

  static void OnTextChanged(GObject*, GParamSpec*, gpointer data) {
    static_cast<TestControl*>(data)->PrintText();
  }

  static void OnFractionChanged(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<TestControl*>(data);
    double fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(self->dialog_->m_progress));
    if (static_cast<int>(fraction * 100) != self->percent_) self->PrintProgress();
  }

  static gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<TestControl*>(data);
    PrintLine("client " + std::to_string(gtk_widget_get_allocated_width(self->dialog_->m_layout)) +
              "x" + std::to_string(gtk_widget_get_allocated_height(self->dialog_->m_layout)));
    return FALSE;
  }

  CPelmoUpdateDlg* dialog_;
  int fd_;
  GIOChannel* channel_ = nullptr;
  guint watch_ = 0;
  int percent_ = 0;
};

namespace {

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

  const char* control_path = std::getenv("PELMO_UPDATE_DIALOG_CONTROL");
  if (control_path != nullptr && *control_path != '\0') {
    // Opened for writing too, so that the FIFO never reads as ended between two writers.
    int fd = open(control_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
      m_testControl = std::make_unique<TestControl>(this, fd);
    } else if (fd >= 0) {
      close(fd);
    }
  }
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
  if (m_testControl != nullptr) PrintLine("ended");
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
    PrintLine("opened");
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
  if (m_testControl != nullptr) PrintLine(std::string("closed ") + why);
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
  if (self->m_testControl != nullptr) PrintLine("message closed");
}
