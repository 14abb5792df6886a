#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "about_box.h"
#include "main_window.h"
#include "program_icon.h"

namespace {

// A page may start a download (a link with a download attribute, a navigation to a file the
// view cannot show); it would land in the user's download folder, and the program writes no
// files.
void CancelDownload(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// The default would open a print dialog on the screen; the window shows nothing, ever.
gboolean RefusePrint(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  return TRUE;
}

void SetProgramIcons(GtkWindow* window) {
  GList* icons = nullptr;
  for (int size : {kProgramIconLargeSize, kProgramIconSmallSize}) {
    if (GdkPixbuf* icon = LoadProgramIcon(size)) icons = g_list_append(icons, icon);
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

std::unique_ptr<MainWindow> MainWindow::Create(const std::string& page_url, MessageLoop* loop) {
  if (gdk_display_get_default() == nullptr) return nullptr;
  std::unique_ptr<MainWindow> main_window(new MainWindow(loop));
  main_window->Build(page_url);
  return main_window;
}

void MainWindow::Build(const std::string& page_url) {
  // The window is never shown; the hints keep it off task bars and pagers all the same.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, "PelmoStatistic");
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  SetProgramIcons(window);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKeyPress), this);

  GtkWidget* client_area = gtk_fixed_new();
  gtk_widget_set_size_request(client_area, DialogUnitsToPixelsX(196), DialogUnitsToPixelsY(125));
  gtk_container_add(GTK_CONTAINER(window_), client_area);

  // Ephemeral: cookies, caches and storage live in memory only and go with the context.
  web_context_ = webkit_web_context_new_ephemeral();
  g_signal_connect(web_context_, "download-started", G_CALLBACK(CancelDownload), nullptr);
  web_view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, nullptr));
  g_signal_connect(web_view_, "print", G_CALLBACK(RefusePrint), nullptr);
  gtk_widget_set_size_request(web_view_, DialogUnitsToPixelsX(129), DialogUnitsToPixelsY(111));
  gtk_fixed_put(GTK_FIXED(client_area), web_view_, DialogUnitsToPixelsX(7),
                DialogUnitsToPixelsY(7));
  gtk_widget_show(web_view_);
  gtk_widget_show(client_area);

  if (!page_url.empty()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view_), page_url.c_str());
  visit_timer_ = g_timeout_add(kVisitMilliseconds, OnVisitTimer, this);
}

MainWindow::~MainWindow() {
  DestroyWindow();
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

void MainWindow::OnCommand(int command_id) {
  CommandAction action = ActionForCommand(command_id);
  switch (action.kind) {
    case CommandAction::Kind::kEndRun:
      EndRun(action.exit_code);
      break;
    case CommandAction::Kind::kShowAbout:
      RunAboutBox(window_);
      break;
    case CommandAction::Kind::kNothing:
      break;
  }
}

void MainWindow::EndRun(int exit_code) {
  DestroyWindow();
  loop_->PostQuit(exit_code);
}

void MainWindow::DestroyWindow() {
  if (visit_timer_ != 0) {
    g_source_remove(visit_timer_);
    visit_timer_ = 0;
  }
  if (window_ == nullptr) return;
  // The page is abandoned at once. Ending its web process first keeps it from reporting the
  // loads that the network process's end would cut off (it writes to our standard error).
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(web_view_));
  gtk_widget_destroy(window_);
  window_ = nullptr;
  web_view_ = nullptr;
}

int MainWindow::OnVisitTimer(void* self) {
  auto* main_window = static_cast<MainWindow*>(self);
  main_window->visit_timer_ = 0;
  main_window->EndRun(kExitCodeTimer);
  return G_SOURCE_REMOVE;
}

int MainWindow::OnDeleteEvent(GtkWidget*, void*, void* self) {
  static_cast<MainWindow*>(self)->OnCommand(kCommandCancel);
  return TRUE;
}

int MainWindow::OnKeyPress(GtkWidget*, void* event, void* self) {
  if (static_cast<GdkEventKey*>(event)->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<MainWindow*>(self)->OnCommand(kCommandCancel);
  return TRUE;
}
