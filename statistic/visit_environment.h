// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <vector>

/// One environment variable that the program sets for itself and for WebKit's web and
/// network processes, which inherit its environment.
struct EnvironmentSetting {
  const char* name;
  const char* value;
};

/// What a hidden one-page visit turns off in GTK and WebKit before GTK starts: the
/// accessibility bridge, and every GL display of the program's own (GDK's GLX probe; WebKit's
/// EGL display, opened only to learn the graphics device and buffer formats for the web
/// process). The web process keeps its own GL display, which it needs to start.
const std::vector<EnvironmentSetting>& VisitEnvironment();

/// Sets every variable of VisitEnvironment(), replacing values from the caller's environment.
/// Call before gtk_init and before any thread starts.
void SetVisitEnvironment();
