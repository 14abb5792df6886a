// SPDX-License-Identifier: Apache-2.0
#include "visit_environment.h"

#include <cstdlib>

const std::vector<EnvironmentSetting>& VisitEnvironment() {
  static const std::vector<EnvironmentSetting> settings = {
      // A window that is never shown has nothing to offer assistive technologies; without the
      // bridge the run also opens no connection to the accessibility bus.
      {"NO_AT_BRIDGE", "1"},
      // GDK asks the X server for GLX when it opens the display, which loads the GL driver
      // into the program (Mesa's software driver maps LLVM, some 24 MB, and takes about a
      // tenth of a second to load); the window draws nothing, with GL or without.
      {"GDK_GL", "disable"},
      // The web process hands its frames over in shared memory instead of DMA-BUF buffers; a
      // window that is never shown receives none either way. Without it WebKit opens an EGL
      // display in the program to check the buffers' support.
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      // WebKit asks an EGL display of the program which graphics device the web process is to
      // render on, unless one is named here. Naming one keeps the program free of any GL
      // driver. /dev/null is no render node: the web process renders without GBM, in
      // software, as it does without a GPU.
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
  };
  return settings;
}

void SetVisitEnvironment() {
  for (const EnvironmentSetting& setting : VisitEnvironment()) {
    setenv(setting.name, setting.value, 1);
  }
}
