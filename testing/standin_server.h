// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_folder.h"

namespace pelmo_testing {

/// One of the local stand-ins of standins/ (a Python script), started on 127.0.0.1 at a free
/// port for the duration of a test. Every stand-in takes "--port 0 --log FILE", prints
/// "PORT <n>" once it listens, and appends one line per request to the log file.
class StandinServer {
 public:
  /// Starts standins/<script> (or script itself, when it is an absolute path: a deliverable's
  /// own variant of a stand-in) with the extra arguments. On failure returns nullopt and stores
  /// the reason in *error.
  static std::optional<StandinServer> Start(const std::string& script,
                                            const std::vector<std::string>& arguments,
                                            std::string* error);

  int port() const { return port_; }
  /// The stand-in's process (for benchmarks that count its CPU time).
  pid_t pid() const { return process_.pid(); }
  /// "http://127.0.0.1:<port>", no trailing slash.
  std::string base_url() const;
  /// "127.0.0.1:<port>".
  std::string host_and_port() const;
  /// The lines the server logged so far.
  std::vector<std::string> RequestLog() const;
  /// Stops the server (SIGKILL); the port is free afterwards.
  void Stop() { process_.Kill(); }

 private:
  StandinServer(ChildProcess process, TempFolder folder, int port)
      : process_(std::move(process)), folder_(std::move(folder)), port_(port) {}

  ChildProcess process_;
  TempFolder folder_;
  int port_;
};

}  // namespace pelmo_testing
