// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _XDisplay Display;

/// Test support: watches an X display for top-level windows that any client creates or shows,
/// from the moment it starts. A window counts as shown when it is mapped, can draw (not
/// input-only) and lies at least partly on the screen; toolkits map 1 x 1 helper windows
/// off the screen, which show nothing.
class WindowWatch {
 public:
  /// On failure (no connection) returns nullopt and stores the reason in *error.
  static std::optional<WindowWatch> Start(const std::string& display, std::string* error);
  WindowWatch(WindowWatch&& other) noexcept { *this = std::move(other); }
  WindowWatch& operator=(WindowWatch&& other) noexcept;
  WindowWatch(const WindowWatch&) = delete;
  ~WindowWatch();

  /// Every window shown so far: its id, its place and size and (when it still exists) its
  /// name.
  std::vector<std::string> ShownWindows();
  /// The number of top-level windows created so far.
  int CreatedWindowCount();

 private:
  explicit WindowWatch(Display* display) : display_(display) {}
  void ReadEvents();

  Display* display_ = nullptr;
  struct Shape {
    int x, y, width, height;
  };
  std::map<unsigned long, Shape> created_shapes_;
  std::vector<std::string> shown_;
  int created_ = 0;
};
