// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelmo_testing {

/// How long a test waits for a child (its start, a line, its end) before giving up on it. Only
/// a child that hangs reaches it: a sanitized start-up on two busy cores can take most of a
/// minute, so waits assert no time of their own.
inline constexpr std::chrono::minutes kHangGuard{3};

/// A program started by a test. Its standard output can be read line by line; standard error
/// goes to the test's own. The destructor kills a process that still runs and reaps it.
class ChildProcess {
 public:
  struct Options {
    std::map<std::string, std::string> environment;  ///< set (or, with an empty value, kept)
    std::vector<std::string> unset_environment;      ///< removed from the child's environment
    std::string working_folder;                      ///< empty: the test's own
    bool capture_stdout = false;                     ///< else the child inherits it
    std::string stderr_path;  ///< file that receives standard error; empty: the test's own
    bool stdin_from_null = true;
  };

  /// Starts argv[0] (a path, or a name looked up in PATH). On failure returns nullopt and
  /// stores the reason in *error.
  static std::optional<ChildProcess> Start(const std::vector<std::string>& argv,
                                           const Options& options, std::string* error);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  /// Reads one line of captured output (without its line feed). Returns nullopt at the end of
  /// the output or when the time-out passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

  /// Everything the child writes to standard output until it closes it (or the time-out).
  std::string ReadAll(std::chrono::milliseconds timeout);

  /// Waits for the process to end. Returns its exit status (0-255), 128 + signal number when
  /// a signal ended it, or nullopt when the time-out passed first (the process still runs).
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  void Signal(int signal_number);
  /// SIGKILL, then reap.
  void Kill();
  bool Running();

 private:
  ChildProcess() = default;
  void Reset();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::optional<int> exit_status_;
};

}  // namespace pelmo_testing
