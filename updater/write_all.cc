// SPDX-License-Identifier: Apache-2.0
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

// Repeats write on the bytes still left; a zero return counts as failure, so the loop cannot spin.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}
