// SPDX-License-Identifier: Apache-2.0
#include "strace_log.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace pelmo_testing {
namespace {

// Turns strace's text into one record per thread, then answers questions about the traced program
// alone. Parse takes the thread id from the start of each line, sorts the rest by its opening
// characters and updates that thread's entry; the results of clone calls link new threads to their
// creators. ProgramThreads follows those links from the first thread, and the queries after it
// look only at the threads it returns.
bool StartsWith(const std::string& text, size_t at, const char* prefix) {
  return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool MakesAProcessOrThread(const std::string& call) {
  return call == "clone" || call == "clone3" || call == "fork" || call == "vfork";
}

// The result of a finished call: the number after the last " = ", or -1 when there is none
// (a failed call shows "-1 ENOSYS ...", one the kernel never returned from shows "?").
long Result(const std::string& line) {
  // The last match is taken because an argument may itself contain " = ". In " = -1 EIO
  // (Input/output error)" strtol stops at the space and gives -1.
  size_t at = line.rfind(" = ");
  if (at == std::string::npos) return -1;
  const char* begin = line.c_str() + at + 3;
  char* end = nullptr;
  long value = std::strtol(begin, &end, 10);
  return end == begin ? -1 : value;
}

}  // namespace

StraceLog StraceLog::Parse(const std::string& text) {
  StraceLog log;
  // A clone whose line ended "<unfinished ...>": its result (the new thread) comes on the
  // thread's next "resumed" line. Holds whether it was asked for CLONE_THREAD.
  std::map<int, bool> clone_pending;
  const auto record_clone = [&log](int creator, bool shares_process, long created) {
    // Only a positive result names a new thread. Its entry may already exist, with calls counted,
    // when its own lines came before the clone's result.
    if (created <= 0) return;
    Thread& thread = log.threads_[static_cast<int>(created)];
    thread.created_by = creator;
    thread.shares_process = shares_process;
  };
  const auto unrecognised = [&log](const std::string& line) {
    // The text of the first five lines is kept; the count goes on.
    if (log.unrecognised_.size() < 5) log.unrecognised_.push_back(line);
    ++log.unrecognised_count_;
  };

  std::istringstream lines(text);
  bool first_line = true;
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) continue;
    size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 0 || at == line.size() || line[at] != ' ') {
      unrecognised(line);
      continue;
    }
    const int id = std::atoi(line.substr(0, at).c_str());
    while (at < line.size() && line[at] == ' ') ++at;
    // first_line is cleared only at the end of the loop body, so after a line that was skipped the
    // next one sets the first thread again.
    if (first_line) log.first_thread_ = id;
    // This reference stays valid when record_clone inserts another thread, as std::map does not
    // move its elements.
    Thread& thread = log.threads_[id];
    const bool injected = EndsWith(line, "(INJECTED)");
    thread.fault_injected = thread.fault_injected || injected;

    if (StartsWith(line, at, "<... ")) {
      const size_t name_begin = at + 5, name_end = line.find(" resumed>", name_begin);
      if (name_end == std::string::npos) {
        unrecognised(line);
        continue;
      }
      const std::string call = line.substr(name_begin, name_end - name_begin);
      auto pending = clone_pending.find(id);
      if (MakesAProcessOrThread(call) && pending != clone_pending.end()) {
        // The result stands on this line, but the CLONE_THREAD flag was seen on the unfinished
        // one, so it comes from clone_pending.
        record_clone(id, pending->second, Result(line));
        clone_pending.erase(pending);
      }
    } else if (StartsWith(line, at, "+++ ")) {
      const size_t killed = line.find("killed by ", at);
      if (killed != std::string::npos) {
        // 10 is the length of "killed by "; "+++ killed by SIGKILL +++" leaves "SIGKILL".
        size_t end = killed + 10;
        while (end < line.size() && IsNameCharacter(line[end])) ++end;
        thread.killed_by = line.substr(killed + 10, end - killed - 10);
      }
    } else if (StartsWith(line, at, "--- ")) {
      // A signal delivered: no call of the thread's own.
    } else {
      size_t end = at;
      while (end < line.size() && IsNameCharacter(line[end])) ++end;
      if (end == at || end == line.size() || line[end] != '(') {
        unrecognised(line);
        continue;
      }
      const std::string call = line.substr(at, end - at);
      // Counted where the call begins; the resumed branch adds nothing, so a call split over two
      // lines counts once.
      ++thread.calls[call];
      // An execve on the first line is strace starting the program itself; a later one means that
      // the thread now runs something else.
      if (call == "execve" && !first_line) thread.ran_a_program = true;
      if (MakesAProcessOrThread(call)) {
        const bool shares_process = line.find("CLONE_THREAD") != std::string::npos;
        if (EndsWith(line, "<unfinished ...>")) {
          clone_pending[id] = shares_process;
        } else {
          record_clone(id, shares_process, Result(line));
        }
      }
    }
    first_line = false;
  }
  return log;
}

std::set<int> StraceLog::ProgramThreads() const {
  std::set<int> program;
  if (threads_.empty()) return program;
  program.insert(first_thread_);
  // A thread's creator may show up later in the log than the thread itself: repeat until no
  // thread joins.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, thread] : threads_) {
      // A thread left out here also keeps out those it created, since their creator never joins
      // the set. If 813 created 700, the map's order visits 700 before 813 has joined, and the
      // next pass adds it.
      if (program.count(id) == 0 && thread.shares_process && !thread.ran_a_program &&
          program.count(thread.created_by) != 0) {
        program.insert(id);
        grew = true;
      }
    }
  }
  return program;
}

std::map<std::string, int> StraceLog::MostCallsOfAProgramThread() const {
  std::map<std::string, int> most;
  for (int id : ProgramThreads()) {
    for (const auto& [call, count] : threads_.at(id).calls) {
      // most[call] starts at 0, so the first count seen is taken.
      if (count > most[call]) most[call] = count;
    }
  }
  return most;
}

bool StraceLog::ProgramHadInjectedError() const {
  for (int id : ProgramThreads()) {
    if (threads_.at(id).fault_injected) return true;
  }
  return false;
}

bool StraceLog::ProgramKilledBy(const std::string& signal_name) const {
  for (int id : ProgramThreads()) {
    if (threads_.at(id).killed_by == signal_name) return true;
  }
  return false;
}

}  // namespace pelmo_testing
