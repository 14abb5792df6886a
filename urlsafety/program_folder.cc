// SPDX-License-Identifier: Apache-2.0
#include "program_folder.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#ifndef VETRIN_DATA_FOLDER_DEFAULT
#error "VETRIN_DATA_FOLDER_DEFAULT must be set by the build (empty: gsb/ beside the executable)"
#endif

std::string ProgramFolder() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<size_t>(length));
      size_t slash = path.rfind('/');
      return slash == std::string::npos ? path : path.substr(0, slash);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string DataFilePath(const std::string& data_folder, const char* file_name) {
  return data_folder.empty() ? data_folder : data_folder + "/" + file_name;
}

std::string DataFolder() {
  const char* configured = std::getenv("VETRIN_DATA_FOLDER");
  if (configured != nullptr && *configured != '\0') return configured;
  if (*VETRIN_DATA_FOLDER_DEFAULT != '\0') return VETRIN_DATA_FOLDER_DEFAULT;
  const std::string folder = ProgramFolder();
  return folder.empty() ? folder : folder + "/gsb";
}
