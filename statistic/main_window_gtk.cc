// SPDX-License-Identifier: Apache-2.0
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "about_box.h"
#include "content_filter.h"
#include "main_window.h"
#include "program_icon.h"
#include "tls_trust.h"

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

// Nothing the page may ask for (location, camera, notifications, storage access...) is given.
gboolean RefusePermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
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

std::unique_ptr<MainWindow> MainWindow::Create(const std::string& page_url, MessageLoop* loop,
                                               const std::string& ca_file) {
  if (gdk_display_get_default() == nullptr) return nullptr;
  std::unique_ptr<MainWindow> main_window(new MainWindow(loop, ca_file));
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
  // A certificate that does not verify fails the load; it is never accepted as it is.
  webkit_website_data_manager_set_tls_errors_policy(
      webkit_web_context_get_website_data_manager(web_context_), WEBKIT_TLS_ERRORS_POLICY_FAIL);
  WebKitUserContentManager* content_manager = webkit_user_content_manager_new();
  web_view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                      "user-content-manager", content_manager, nullptr));
  g_object_unref(content_manager);
  g_signal_connect(web_view_, "print", G_CALLBACK(RefusePrint), nullptr);
  g_signal_connect(web_view_, "permission-request", G_CALLBACK(RefusePermission), nullptr);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(web_view_, "load-failed-with-tls-errors", G_CALLBACK(OnTlsError), this);
  gtk_widget_set_size_request(web_view_, DialogUnitsToPixelsX(129), DialogUnitsToPixelsY(111));
  gtk_fixed_put(GTK_FIXED(client_area), web_view_, DialogUnitsToPixelsX(7),
                DialogUnitsToPixelsY(7));
  gtk_widget_show(web_view_);
  gtk_widget_show(client_area);

  if (!page_url.empty()) LoadPage(page_url);
  visit_timer_ = g_timeout_add(kVisitMilliseconds, OnVisitTimer, this);
}

void MainWindow::LoadPage(const std::string& page_url) {
  // The filter is in place before the first request, or nothing is loaded at all.
  page_origin_ = PageOriginOf(page_url);
  if (!page_origin_) return;
  WebKitUserContentFilter* filter = CompileContentFilter(ContentRulesForOrigin(*page_origin_));
  if (filter == nullptr) {
    page_origin_.reset();
    return;
  }
  WebKitWebView* web_view = WEBKIT_WEB_VIEW(web_view_);
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(web_view),
                                         filter);
  webkit_user_content_filter_unref(filter);
  webkit_web_view_load_uri(web_view, page_url.c_str());
}

bool MainWindow::IsPageOrigin(const char* url) const {
  if (!page_origin_ || url == nullptr) return false;
  std::optional<PageOrigin> origin = PageOriginOf(url);
  return origin && *origin == *page_origin_;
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

int MainWindow::OnDecidePolicy(GtkWidget*, void* decision, int type, void* self) {
  auto* main_window = static_cast<MainWindow*>(self);
  auto* policy_decision = static_cast<WebKitPolicyDecision*>(decision);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Any frame, redirects included: the page's own origin only (so never from https to
      // http). The content filter refuses the same loads; this is the second lock.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(policy_decision));
      const char* url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (main_window->IsPageOrigin(url)) return FALSE;
      webkit_policy_decision_ignore(policy_decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(policy_decision);
      return TRUE;
    default:
      return FALSE;
  }
}

int MainWindow::OnTlsError(GtkWidget* web_view, const char* failing_url,
                           GTlsCertificate* certificate, int errors, void* self) {
  // WebKit knows only the system's store. A certificate whose one fault is an authority unknown
  // there is checked against the CA file; when it verifies (authority, validity, host name), that
  // one certificate is allowed for that one host and the page is asked for again. The failed
  // attempt ended in the TLS handshake, so the server counts one visit. The allowance reaches
  // the network process on another channel than the new load; should the load come first, it
  // fails the same way and is asked for again, a few times at most.
  auto* main_window = static_cast<MainWindow*>(self);
  if (main_window->ca_file_.empty() || main_window->ca_file_retries_ >= kCaFileRetries ||
      errors != G_TLS_CERTIFICATE_UNKNOWN_CA || !main_window->IsPageOrigin(failing_url)) {
    return TRUE;
  }
  const PageOrigin& origin = *main_window->page_origin_;
  if (!CertificateTrustedByCaFile(certificate, origin.host, origin.port, main_window->ca_file_)) {
    return TRUE;
  }
  ++main_window->ca_file_retries_;
  webkit_web_context_allow_tls_certificate_for_host(main_window->web_context_, certificate,
                                                    origin.host.c_str());
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view), failing_url);
  return TRUE;
}

int MainWindow::OnKeyPress(GtkWidget*, void* event, void* self) {
  if (static_cast<GdkEventKey*>(event)->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<MainWindow*>(self)->OnCommand(kCommandCancel);
  return TRUE;
}
