// SPDX-License-Identifier: Apache-2.0
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

bool WriteAll(int fd, const void* bytes, size_t size) {
  const char* data = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    // A regular file or a pipe never takes nothing from a write of one byte or more; should one
    // ever do, the loop must not spin.
    if (put == 0) {
      errno = EIO;
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}
