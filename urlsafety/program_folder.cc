// SPDX-License-Identifier: Apache-2.0
#include "program_folder.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#ifndef VETRIN_DATA_FOLDER_DEFAULT
#error "VETRIN_DATA_FOLDER_DEFAULT must be set by the build (empty: gsb/ beside the executable)"
#endif

std::string LinkTarget(const char* link_path, size_t first_buffer) {
  // A size of 0 is raised to 1, since doubling 0 gives 0 and the buffer could never grow.
  std::vector<char> buffer(first_buffer > 0 ? first_buffer : 1);
  for (;;) {
    const ssize_t length = readlink(link_path, buffer.data(), buffer.size());
    if (length < 0) return std::string();
    // A target that fills the buffer may have been cut short.
    if (static_cast<size_t>(length) < buffer.size()) {
      // readlink adds no terminating NUL, so the string is built from the returned length.
      return std::string(buffer.data(), static_cast<size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string ProgramFolder() {
  const std::string path = LinkTarget("/proc/self/exe");
  const size_t slash = path.rfind('/');
  // An unreadable link makes path empty; it has no slash and so passes through as the empty
  // result.
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string DataFilePath(const std::string& data_folder, const char* file_name) {
  return data_folder.empty() ? data_folder : data_folder + "/" + file_name;
}

std::string DataFolder() {
  const char* configured = std::getenv("VETRIN_DATA_FOLDER");
  if (configured != nullptr && *configured != '\0') return configured;
  // The setting is a string literal, so its first character is the NUL when the build leaves it
  // empty.
  if (*VETRIN_DATA_FOLDER_DEFAULT != '\0') return VETRIN_DATA_FOLDER_DEFAULT;
  const std::string folder = ProgramFolder();
  return folder.empty() ? folder : folder + "/gsb";
}
