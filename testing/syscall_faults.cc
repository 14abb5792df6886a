// SPDX-License-Identifier: Apache-2.0
#include "syscall_faults.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "temp_folder.h"

namespace pelmo_testing {

namespace {

// Runs a program under strace, first to count its calls and then again with one chosen call made
// to fail or to kill it. CountCalls splits the count of each call at a marker, FaultsToTry turns
// the calls after the marker into faults, and RunWithFault injects one of them. Both kinds of
// traced run go through RunTraced, which gives no status when the start fails or the wait runs
// out.
std::optional<int> RunTraced(std::vector<std::string> strace_arguments,
                             const std::vector<std::string>& argv,
                             const ChildProcess::Options& options, std::string* error) {
  strace_arguments.insert(strace_arguments.begin(), "strace");
  strace_arguments.insert(strace_arguments.end(), argv.begin(), argv.end());
  auto child = ChildProcess::Start(strace_arguments, options, error);
  if (!child) return std::nullopt;
  return child->Wait(kHangGuard);
}

}  // namespace

bool StraceCanTrace() {
  return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
}

std::optional<std::map<std::string, CallCount>> CountCalls(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& calls,
                                                            const ChildProcess::Options& options,
                                                            std::string* error, bool marked) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string trace = folder.Path("calls");
  // getpriority is always traced because it carries the mark; the loop below leaves it out of the
  // counts.
  std::string traced = "getpriority";
  for (const std::string& call : calls) traced += "," + call;
  const auto status = RunTraced({"-o", trace, "-e", "trace=" + traced}, argv, options, error);
  // An empty status, from a failed start or a time-out, differs from 0 too. A reason already in
  // *error is kept.
  if (status != std::optional<int>(0)) {
    if (error->empty()) *error = "the traced run did not end with status 0";
    return std::nullopt;
  }
  std::ifstream in(trace);
  std::map<std::string, CallCount> counts;
  // Without a mark the whole run counts as past it, so before_mark stays 0.
  bool past_mark = !marked;
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.find('(');
    if (open == std::string::npos) continue;  // signals and the exit
    // strace runs without -f here, so lines carry no thread id and begin with the call's name.
    const std::string kind = line.substr(0, open);
    if (kind == "getpriority") {
      past_mark = past_mark || line.find(std::to_string(kFaultSweepMark)) != std::string::npos;
      continue;
    }
    CallCount& count = counts[kind];
    count.before_mark += !past_mark;
    ++count.all;
  }
  // Without this check before_mark would equal all for each call, and FaultsToTry would quietly
  // return nothing.
  if (!past_mark) {
    *error = "the trace of the run holds no mark of the step's start";
    return std::nullopt;
  }
  return counts;
}

std::string InjectedFault::Describe() const {
  return call + " " + std::to_string(at) + (stops ? " signal=SIGKILL" : " error=EIO");
}

std::vector<InjectedFault> FaultsToTry(const std::map<std::string, CallCount>& calls) {
  std::vector<InjectedFault> faults;
  for (const auto& [call, count] : calls) {
    // strace counts "when=" from 1 at the start of the run, so the position is not relative to the
    // mark. With before_mark 3 and all 5, calls 4 and 5 are tried, each with an error and with a
    // kill: four faults.
    for (int at = count.before_mark + 1; at <= count.all; ++at) {
      for (bool stops : {false, true}) faults.push_back(InjectedFault{call, at, stops});
    }
  }
  return faults;
}

std::optional<int> RunWithFault(const std::vector<std::string>& argv, const InjectedFault& fault,
                                const ChildProcess::Options& options) {
  std::string error;
  // For call "write", at 4 and stops true, this gives "inject=write:signal=SIGKILL:when=4".
  return RunTraced({"-o", "/dev/null", "-e", "trace=" + fault.call, "-e",
                    "inject=" + fault.call + ":" +
                        (fault.stops ? "signal=SIGKILL" : "error=EIO") +
                        ":when=" + std::to_string(fault.at)},
                   argv, options, &error);
}

std::optional<int> RunUntraced(const std::vector<std::string>& argv,
                               const ChildProcess::Options& options) {
  std::string error;
  auto child = ChildProcess::Start(argv, options, &error);
  if (!child) return std::nullopt;
  // On a time-out this gives nullopt, and the destructor of child then kills the program.
  return child->Wait(kHangGuard);
}

}  // namespace pelmo_testing
