// SPDX-License-Identifier: Apache-2.0
#pragma once

typedef struct _GdkPixbuf GdkPixbuf;

/// The program icon is drawn in these two sizes (pixels, square).
constexpr int kProgramIconLargeSize = 32;
constexpr int kProgramIconSmallSize = 16;

/// The program icon in one of the sizes above, from the resources built into the program (no
/// file is read). The caller owns the reference. Returns nullptr for any other size.
GdkPixbuf* LoadProgramIcon(int size);
