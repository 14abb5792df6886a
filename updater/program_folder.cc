// SPDX-License-Identifier: Apache-2.0
#include "program_folder.h"

#include <unistd.h>

#include <vector>

// Reads a link into a buffer that grows until the target fits, then cuts a folder out of it.
// readlink adds no closing null byte, so the string is built from the returned length.
std::string LinkTarget(const char* link_path, size_t first_buffer) {
  std::vector<char> buffer(first_buffer > 0 ? first_buffer : 1);
  for (;;) {
    const ssize_t length = readlink(link_path, buffer.data(), buffer.size());
    if (length < 0) return std::string();
    // A target that fills the buffer may have been cut short.
    if (static_cast<size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string ProgramFolder() {
  const std::string path = LinkTarget("/proc/self/exe");
  const size_t slash = path.rfind('/');
  // For "/opt/a/b", slash is 6 and the result is "/opt/a/".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
