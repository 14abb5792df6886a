// SPDX-License-Identifier: Apache-2.0
#include "program_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

// Only the two declared sizes get through, so the path built from the size, such as "..._16.png",
// names a known resource.
GdkPixbuf* LoadProgramIcon(int size) {
  if (size != kProgramIconLargeSize && size != kProgramIconSmallSize) return nullptr;
  std::string path = "/org/pelmo/statistic/pelmo_statistic_" + std::to_string(size) + ".png";
  return gdk_pixbuf_new_from_resource(path.c_str(), nullptr);
}
