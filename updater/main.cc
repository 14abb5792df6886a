#include <csignal>
#include <string>
#include <vector>

#include "pelmo_update_app.h"

int main(int argc, char** argv) {
  // A peer that closes a connection must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  CPelmoUpdateApp app;
  return app.InitInstance(arguments);
}
