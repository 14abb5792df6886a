// SPDX-License-Identifier: Apache-2.0
#include "update_dialog_test_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_hooks.h"

// Built into the test build only (see test_hooks.h).
std::unique_ptr<DialogTestControl> TestDialogControl(CPelmoUpdateDlg* dialog) {
  const char* path = std::getenv("PELMO_UPDATE_DIALOG_CONTROL");
  // An unset and an empty variable are treated alike: the dialog gets no control.
  if (path == nullptr || *path == '\0') return nullptr;
  return CPelmoUpdateDlg::TestControl::Open(dialog, path);
}

std::unique_ptr<DialogTestControl> CPelmoUpdateDlg::TestControl::Open(
    CPelmoUpdateDlg* dialog, const std::string& control_path) {
  // Opened for writing too, so that the FIFO never reads as ended between two writers.
  int fd = open(control_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // A path that does not exist or cannot be opened for both reading and writing counts as "no
  // control", not as an error.
  if (fd < 0) return nullptr;
  struct stat status;
  // The type is checked on the open descriptor, not on the path, so it holds for the very object
  // that is read later. No TestControl owns the descriptor yet, so it has to be closed here.
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
    close(fd);
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it. From here on the object
  // owns fd and closes it in its destructor.
  return std::unique_ptr<TestControl>(new TestControl(dialog, fd));
}

CPelmoUpdateDlg::TestControl::TestControl(CPelmoUpdateDlg* dialog, int fd)
    : dialog_(dialog), fd_(fd) {
  channel_ = g_io_channel_unix_new(fd_);
  // A null encoding makes the channel binary: bytes are not checked as UTF-8, so a stray byte
  // cannot stop OnReadable with a conversion error.
  g_io_channel_set_encoding(channel_, nullptr, nullptr);
  watch_ = g_io_add_watch(channel_, G_IO_IN, &TestControl::OnReadable, this);
  g_signal_connect(dialog_->text_, "notify::label", G_CALLBACK(&TestControl::OnTextChanged), this);
  g_signal_connect(dialog_->progress_, "notify::fraction",
                   G_CALLBACK(&TestControl::OnFractionChanged), this);
  g_signal_connect(dialog_->window_, "map-event", G_CALLBACK(&TestControl::OnMapped), this);
}

CPelmoUpdateDlg::TestControl::~TestControl() {
  // The watch goes first because it holds a bare pointer to this object. Releasing the channel
  // does not close the descriptor it was made from, so close() follows separately.
  g_source_remove(watch_);
  g_io_channel_unref(channel_);
  close(fd_);
}

void CPelmoUpdateDlg::TestControl::Report(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output is fully buffered when it goes to a pipe; without the flush a test waiting for
  // this line would not see it in time.
  std::fflush(stdout);
}

void CPelmoUpdateDlg::TestControl::PrintState() {
  GtkWindow* window = GTK_WINDOW(dialog_->window_);
  Report(std::string("caption ") + gtk_window_get_title(window));
  Report(std::string("resizable ") + (gtk_window_get_resizable(window) ? "1" : "0"));
  GdkPixbuf* icon = gtk_window_get_icon(window);
  Report(icon == nullptr ? std::string("icon none")
                         : "icon " + std::to_string(gdk_pixbuf_get_width(icon)) + "x" +
                               std::to_string(gdk_pixbuf_get_height(icon)));
  PrintText();
  PrintProgress();
  PrintButton(dialog_->ok_button_);
  PrintButton(dialog_->cancel_button_);
}

// Needs dialog_->message_box_ to be set; RunCommand checks for null itself, this method does not.
// A modal box over the dialog prints as "message TITLE TEXT owned modal".
void CPelmoUpdateDlg::TestControl::PrintMessageBox() {
  GtkWidget* box = dialog_->message_box_;
  GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(box));
  gchar* text = nullptr;
  // g_object_get returns a copy of the string property, which is why it is released with g_free
  // below.
  g_object_get(box, "text", &text, nullptr);
  Report(std::string("message ") + gtk_window_get_title(GTK_WINDOW(box)) + " " +
         (text != nullptr ? text : "") +
         (owner == GTK_WINDOW(dialog_->window_) ? " owned" : " unowned") +
         (gtk_window_get_modal(GTK_WINDOW(box)) ? " modal" : ""));
  g_free(text);
}

void CPelmoUpdateDlg::TestControl::PrintText() {
  Report(std::string("text ") + gtk_label_get_text(GTK_LABEL(dialog_->text_)));
}

void CPelmoUpdateDlg::TestControl::PrintProgress() {
  double fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(dialog_->progress_));
  // Truncates instead of rounding: 0.426 gives 42, and 0.999 still gives 99. The value is kept so
  // that OnFractionChanged can tell whether the printed number would differ.
  percent_ = static_cast<int>(fraction * 100);
  Report("progress " + std::to_string(percent_));
}

void CPelmoUpdateDlg::TestControl::PrintButton(GtkWidget* button) {
  Report(std::string("button ") + gtk_button_get_label(GTK_BUTTON(button)) +
         (gtk_widget_is_sensitive(button) ? " enabled" : " disabled") +
         (gtk_widget_has_default(button) ? " default" : ""));
}

void CPelmoUpdateDlg::TestControl::RunCommand(const std::string& command) {
  if (command == "ok") {
    // Emits the button's "clicked" signal, so the command runs the same handlers as a real click.
    gtk_button_clicked(GTK_BUTTON(dialog_->ok_button_));
  } else if (command == "cancel") {
    gtk_button_clicked(GTK_BUTTON(dialog_->cancel_button_));
  } else if (command == "close") {
    gtk_window_close(GTK_WINDOW(dialog_->window_));
  } else if (command == "default") {
    gtk_window_activate_default(GTK_WINDOW(dialog_->window_));
  } else if (command == "escape") {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops a reference to the event's window, so the event must be given one of
    // its own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog_->window_)));
    event->key.keyval = GDK_KEY_Escape;
    gboolean handled = FALSE;
    g_signal_emit_by_name(dialog_->window_, "key-press-event", event, &handled);
    gdk_event_free(event);
  } else if (command == "message-ok") {
    // The command can come when no box is open; the answer keeps the test from waiting and the
    // code below from using a null widget.
    if (dialog_->message_box_ == nullptr) {
      Report("no message");
      return;
    }
    GtkWidget* button =
        gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog_->message_box_), GTK_RESPONSE_OK);
    gtk_button_clicked(GTK_BUTTON(button));
  } else if (command == "state") {
    PrintState();
  } else {
    Report("unknown " + command);
  }
}

// Runs on the GTK main loop and handles every complete line that is waiting. The descriptor is
// non-blocking, so the loop ends when no full line is left instead of stalling the dialog.
gboolean CPelmoUpdateDlg::TestControl::OnReadable(GIOChannel* channel, GIOCondition,
                                                  gpointer data) {
  auto* self = static_cast<TestControl*>(data);
  gchar* line = nullptr;
  gsize terminator = 0;
  while (g_io_channel_read_line(channel, &line, nullptr, &terminator, nullptr) ==
         G_IO_STATUS_NORMAL) {
    // terminator is the index where the line ending starts: "ok\n" gives 2, so the command is
    // "ok".
    std::string command(line, terminator);
    g_free(line);
    // Cleared so that the g_free after the loop does not release the same line twice when the loop
    // is left by break.
    line = nullptr;
    self->RunCommand(command);
    // A command may have ended the dialog; later lines are not for it.
    if (self->dialog_->ended_) break;
  }
  g_free(line);
  // Keeps the watch installed; the destructor is what removes it.
  return G_SOURCE_CONTINUE;
}

void CPelmoUpdateDlg::TestControl::OnTextChanged(GObject*, GParamSpec*, gpointer data) {
  static_cast<TestControl*>(data)->PrintText();
}

void CPelmoUpdateDlg::TestControl::OnFractionChanged(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<TestControl*>(data);
  double fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(self->dialog_->progress_));
  // Prints only when the whole percentage changes: after 0.421 was printed as 42, 0.428 stays
  // silent and 0.435 prints 43. As percent_ starts at 0, a first change below one percent prints
  // nothing.
  if (static_cast<int>(fraction * 100) != self->percent_) self->PrintProgress();
}

gboolean CPelmoUpdateDlg::TestControl::OnMapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<TestControl*>(data);
  self->Report("client " + std::to_string(gtk_widget_get_allocated_width(self->dialog_->layout_)) +
               "x" + std::to_string(gtk_widget_get_allocated_height(self->dialog_->layout_)));
  // FALSE lets the other handlers of the event run.
  return FALSE;
}
