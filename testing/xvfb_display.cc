// SPDX-License-Identifier: Apache-2.0
#include "xvfb_display.h"

#include <chrono>

namespace pelmo_testing {

std::optional<XvfbDisplay> XvfbDisplay::Start(std::string* error,
                                              const std::vector<std::string>& extra_arguments) {
  ChildProcess::Options options;
  options.capture_stdout = true;
  // Xvfb reports the displays it probed and found taken; that is noise in test logs.
  options.stderr_path = "/dev/null";
  // -displayfd makes the server choose a free display and write its number once it accepts
  // connections, so there is no race with a fixed number or a sleep.
  std::vector<std::string> argv = {"Xvfb",         "-displayfd", "1",   "-screen", "0",
                                   "1280x1024x24", "-nolisten",  "tcp", "-noreset"};
  argv.insert(argv.end(), extra_arguments.begin(), extra_arguments.end());
  auto process = ChildProcess::Start(argv, options, error);
  if (!process) return std::nullopt;
  auto line = process->ReadLine(kHangGuard);
  if (!line || line->empty()) {
    *error = "Xvfb did not report a display";
    return std::nullopt;
  }
  return XvfbDisplay(std::move(*process), ":" + *line);
}

}  // namespace pelmo_testing
