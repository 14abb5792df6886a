// SPDX-License-Identifier: Apache-2.0
#pragma once

typedef struct _GdkPixbuf GdkPixbuf;

/// The program icon, drawn at the given size in pixels: a blue rounded square with a white
/// arrow pointing down into a tray. The caller owns the reference.
GdkPixbuf* CreateProgramIcon(int size);
