// SPDX-License-Identifier: Apache-2.0
#pragma once

typedef struct _GtkWidget GtkWidget;

/// The About box: a modal dialog with the program icon, the program's name and version and an
/// OK button, laid out in dialog units. It closes with kCommandOk from its button,
/// or kCommandCancel (Escape, a close request).
/// Builds the box, centred over owner; the caller runs or destroys it.
GtkWidget* CreateAboutBox(GtkWidget* owner);
/// Shows the box modally until it closes and returns the command it closed with.
int RunAboutBox(GtkWidget* owner);
