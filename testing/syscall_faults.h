// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "child_process.h"

// Sweeps of system-call faults over one step of a small single-threaded test program, with
// strace (without -f: the program's own calls only): the program marks where the step begins, a
// clean traced run counts the step's calls of each kind, and then each of those calls in turn
// is failed or stopped. A program with threads or children needs strace -f and
// strace_log.h, as the installer's real-program test does.

namespace pelmo_testing {

/// The number a program marks the start of the swept step with.
inline constexpr long kFaultSweepMark = 780565;

/// Called by the program just before the step: a getpriority call with kFaultSweepMark, which
/// no start-up code makes.
inline void MarkFaultSweepStart() {
  syscall(SYS_getpriority, PRIO_USER, kFaultSweepMark);
}

/// Whether strace is installed and may trace here.
bool StraceCanTrace();

/// The calls of one kind that a run made before the mark and in all.
struct CallCount {
  int before_mark = 0;
  int all = 0;
};

/// Runs argv once under strace, tracing `calls`, and counts them. nullopt, with *error, when
/// the run did not end with status 0 or its trace holds no mark. A program that cannot mark its
/// step (a shipped one) is counted with `marked` false: all its calls, its start-up's included,
/// count as the step's.
std::optional<std::map<std::string, CallCount>> CountCalls(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& calls,
                                                            const ChildProcess::Options& options,
                                                            std::string* error,
                                                            bool marked = true);

/// One fault of a sweep: the at-th call of kind `call` (counted from the start of the run)
/// fails with EIO, or the program is stopped there with SIGKILL.
struct InjectedFault {
  std::string call;
  int at = 0;
  bool stops = false;
  /// "rename 3 error=EIO", "write 1 signal=SIGKILL".
  std::string Describe() const;
};

/// The faults of a whole sweep: each counted call of each kind after the mark, failed and
/// stopped.
std::vector<InjectedFault> FaultsToTry(const std::map<std::string, CallCount>& calls);

/// Runs argv under strace with the fault injected; returns the exit status as
/// ChildProcess::Wait gives it.
std::optional<int> RunWithFault(const std::vector<std::string>& argv, const InjectedFault& fault,
                                const ChildProcess::Options& options);

/// Runs argv as it is, without a tracer; the exit status as ChildProcess::Wait gives it.
std::optional<int> RunUntraced(const std::vector<std::string>& argv,
                               const ChildProcess::Options& options);

}  // namespace pelmo_testing
