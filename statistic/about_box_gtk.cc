// SPDX-License-Identifier: Apache-2.0
#include "about_box.h"

#include <gtk/gtk.h>

#include "main_window.h"
#include "program_icon.h"

namespace {

// Builds a modal dialog from widgets at fixed positions and runs it until it closes. A click on
// the button becomes a dialog response, which ends gtk_dialog_run in RunAboutBox; that function
// then destroys the dialog and reduces the response to one of two commands.
void OnOkClicked(GtkButton*, gpointer dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), kCommandOk);
}

void Place(GtkWidget* fixed, GtkWidget* child, int x, int y, int width, int height) {
  gtk_widget_set_size_request(child, DialogUnitsToPixelsX(width), DialogUnitsToPixelsY(height));
  gtk_fixed_put(GTK_FIXED(fixed), child, DialogUnitsToPixelsX(x), DialogUnitsToPixelsY(y));
}

}  // namespace

GtkWidget* CreateAboutBox(GtkWidget* owner) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), "About");
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  if (owner != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(owner));
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    // When the run ends while the box is open, the box goes with its owner.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }

  GtkWidget* fixed = gtk_fixed_new();
  // The size leaves 7 units around the content: the button ends at 130 + 50 = 180 of 187 across,
  // and at 81 + 14 = 95 of 102 down, level with the frame.
  gtk_widget_set_size_request(fixed, DialogUnitsToPixelsX(187), DialogUnitsToPixelsY(102));
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), fixed, TRUE, TRUE,
                     0);

  Place(fixed, gtk_frame_new(nullptr), 7, 7, 115, 88);
  GdkPixbuf* icon = LoadProgramIcon(kProgramIconLargeSize);
  GtkWidget* image = icon != nullptr ? gtk_image_new_from_pixbuf(icon) : gtk_image_new();
  // The image holds its own reference to the pixbuf, so ours can go; without an icon the image
  // stays empty.
  if (icon != nullptr) g_object_unref(icon);
  Place(fixed, image, 55, 26, 18, 20);
  GtkWidget* text =
      gtk_label_new("PelmoStatistic Application v1.0\n\nCounts installs and logins of Pelmo");
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  Place(fixed, text, 25, 57, 78, 32);
  GtkWidget* ok = gtk_button_new_with_label("OK");
  Place(fixed, ok, 130, 81, 50, 14);
  // The button must be able to be the default before the window takes it as such; Enter then
  // activates it.
  gtk_widget_set_can_default(ok, TRUE);
  gtk_window_set_default(GTK_WINDOW(dialog), ok);
  g_signal_connect(ok, "clicked", G_CALLBACK(OnOkClicked), dialog);
  // Shows only the content; the dialog window itself stays hidden until gtk_dialog_run shows it.
  gtk_widget_show_all(fixed);
  return dialog;
}

int RunAboutBox(GtkWidget* owner) {
  // Our own reference keeps the box valid even if its owner's end destroyed it meanwhile.
  GtkWidget* dialog = GTK_WIDGET(g_object_ref(CreateAboutBox(owner)));
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  // Escape, a close request or destruction during the run gives one of GTK's own negative
  // responses, which all become kCommandCancel.
  return response == kCommandOk ? kCommandOk : kCommandCancel;
}
