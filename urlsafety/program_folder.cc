#include "program_folder.h"

#include <unistd.h>

#include <vector>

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
  const std::string folder = ProgramFolder();
  return folder.empty() ? folder : folder + "/gsb";
}
