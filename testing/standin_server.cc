// SPDX-License-Identifier: Apache-2.0
#include "standin_server.h"

#include <chrono>
#include <fstream>

namespace pelmo_testing {

// Runs a Python script as a child server and learns its port from the child's standard output.
// Start places the request log in a fresh temporary folder, launches the script and reads lines
// until one begins with "PORT ". The process and the folder then move into the returned object, so
// RequestLog can read the file for as long as that object lives.
std::optional<StandinServer> StandinServer::Start(const std::string& script,
                                                  const std::vector<std::string>& arguments,
                                                  std::string* error) {
  auto folder = TempFolder::Create(error);
  if (!folder) return std::nullopt;
  // -u turns off Python's output buffering, which could otherwise hold back the PORT line while
  // Start waits for it.
  std::vector<std::string> argv = {
      PELMO_PYTHON3,
      "-u",
      script.rfind('/', 0) == 0 ? script : std::string(PELMO_STANDINS_DIR) + "/" + script,
      "--port",
      "0",
      "--log",
      folder->path() + "/requests.log"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess::Options options;
  options.capture_stdout = true;
  auto process = ChildProcess::Start(argv, options, error);
  if (!process) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = process->ReadLine(kHangGuard);
    if (!line) break;
    if (line->rfind("PORT ", 0) == 0) {
      // For "PORT 40123", substr(5) gives "40123".
      int port = std::stoi(line->substr(5));
      return StandinServer(std::move(*process), std::move(*folder), port);
    }
  }
  *error = "stand-in " + script + " did not report its port";
  return std::nullopt;
}

std::string StandinServer::base_url() const {
  return "http://" + host_and_port();
}

std::string StandinServer::host_and_port() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> StandinServer::RequestLog() const {
  std::vector<std::string> lines;
  // Reads the file afresh on each call; if it cannot be opened, the result is empty.
  std::ifstream log(folder_.path() + "/requests.log");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

}  // namespace pelmo_testing
