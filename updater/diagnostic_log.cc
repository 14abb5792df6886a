// SPDX-License-Identifier: Apache-2.0
#include "diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "settings.h"
#include "write_all.h"

void LogFailedRun(const std::string& word, const std::string& reason) {
  const std::string path = DiagnosticLogPath();
  if (path.empty()) return;
  char when[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm utc;
  if (gmtime_r(&now, &utc) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = std::string(when) + " PelmoUpdate[" + std::to_string(getpid()) + "] " +
                     (word.empty() ? "(no word)" : word) + ": " + reason;
  // One reason is one line, whatever the texts it quotes hold.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  // Appended in one write, so lines of runs side by side do not mix.
  // No link is followed and nothing waits for a FIFO's reader; only a regular file of the
  // running user is appended to, never one that another user made at that name.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                0600);
  if (fd < 0) return;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    close(fd);
    return;
  }
  WriteAll(fd, line.data(), line.size());
  close(fd);
}
