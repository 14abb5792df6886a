// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace pelmo_testing {

/// The calls that let a log tell the traced program's own threads from the programs it starts.
/// Trace them beside the calls of interest ("-e trace=openat,write," + kStraceProcessCalls).
inline constexpr char kStraceProcessCalls[] = "clone,clone3,fork,vfork,execve";

/// The log that "strace -f -o FILE" writes, read back. Each line begins with the thread id,
/// padded with spaces to five columns (so "812   openat(" and "31337 openat(" both occur), and
/// goes on with a call ("name(arguments) = result", or "name(arguments <unfinished ...>" when
/// another thread's line came between), the rest of such a call ("<... name resumed>...
/// = result"), a signal ("--- SIGCHLD {...} ---") or the end ("+++ exited with 0 +++",
/// "+++ killed by SIGKILL +++"). strace marks a call whose result it made up "(INJECTED)".
class StraceLog {
 public:
  struct Thread {
    std::map<std::string, int> calls;  ///< how often each call was begun
    int created_by = 0;                ///< the thread whose clone made it; 0: unknown or first
    bool shares_process = false;       ///< made with CLONE_THREAD: a thread of its creator
    bool ran_a_program = false;        ///< it called execve (the first thread's own one aside)
    bool fault_injected = false;       ///< a call of it carries strace's "(INJECTED)"
    std::string killed_by;             ///< the signal that ended it ("SIGKILL"), if one did
  };

  static StraceLog Parse(const std::string& text);

  /// The thread that the log starts with: the program strace started.
  int first_thread() const { return first_thread_; }
  const std::map<int, Thread>& threads() const { return threads_; }
  /// Lines that fit none of the forms above (at most a few are kept), for failure messages.
  const std::vector<std::string>& unrecognised_lines() const { return unrecognised_; }
  int unrecognised_count() const { return unrecognised_count_; }

  /// The traced program's own threads: the first thread and those that it, or they, made with
  /// CLONE_THREAD. Processes it starts (a browser, a shell) and their threads are left out; so
  /// is every thread when the process calls were not traced, but the first.
  std::set<int> ProgramThreads() const;
  /// For each call, the most that any one of the program's threads began. strace counts each
  /// thread's calls on its own, so this is the highest "when=" that can still hit a thread.
  std::map<std::string, int> MostCallsOfAProgramThread() const;
  /// Whether one of the program's threads had a call failed by injection or was killed by the
  /// signal (a fault injected into a program it started does not count).
  bool ProgramHadInjectedError() const;
  bool ProgramKilledBy(const std::string& signal_name) const;

 private:
  std::map<int, Thread> threads_;
  int first_thread_ = 0;
  std::vector<std::string> unrecognised_;
  int unrecognised_count_ = 0;
};

}  // namespace pelmo_testing
