// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace pelmo_testing {

/// A private X server (Xvfb) for tests of windowed programs, on a display number that it
/// picks itself; stopped on destruction.
class XvfbDisplay {
 public:
  /// On failure (no Xvfb installed, no start) returns nullopt and stores the reason in *error.
  /// Extra arguments go to Xvfb as they are (for example "-auth", FILE).
  static std::optional<XvfbDisplay> Start(std::string* error,
                                          const std::vector<std::string>& extra_arguments = {});

  /// The DISPLAY value, such as ":93".
  const std::string& display() const { return display_; }

 private:
  XvfbDisplay(ChildProcess process, std::string display)
      : process_(std::move(process)), display_(std::move(display)) {}

  ChildProcess process_;
  std::string display_;
};

}  // namespace pelmo_testing
