// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "pelmo_update_app.h"

// Hands the words after the program name to the application object, whose result becomes the exit
// status.
int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  CPelmoUpdateApp app;
  return app.InitInstance(arguments);
}
