// SPDX-License-Identifier: Apache-2.0
#include "diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "write_all.h"

void WriteDiagnostic(const std::string& text) {
  const char* path = std::getenv("VETRIN_DIAGNOSTIC_LOG");
  if (path == nullptr || *path == '\0') return;
  try {
    char time_text[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    if (gmtime_r(&now, &utc) != nullptr)
      std::strftime(time_text, sizeof time_text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(time_text) + " vetrin: " + text;
    // One outcome is one line, whatever the texts it quotes hold (a service's answer, say).
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    // The log may sit in a folder that other users can write: no link is followed, nothing
    // waits for a FIFO's reader, and only a regular file of the running user is appended to.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW |
                                  O_NONBLOCK,
                        0600);
    if (fd < 0) return;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
      close(fd);
      return;
    }
    // Appended in one write (all but always), so that lines of several processes never mix. A
    // failure is passed over: the log is a help for maintainers, never a condition of the update.
    WriteAll(fd, line.data(), line.size());
    close(fd);
  } catch (...) {
    // Memory exhausted while forming the line.
  }
}
