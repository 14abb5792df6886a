#include "update_settings.h"

#include <cstdlib>
#include <fstream>

#ifndef VETRIN_SERVICE_HOST_DEFAULT
#error "VETRIN_SERVICE_HOST_DEFAULT must be set by the build"
#endif

namespace {

std::string TrimAsciiSpace(const std::string& text) {
  const char* const kSpace = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

ServiceAddress SplitServiceHost(const std::string& text) {
  ServiceAddress address{text, "http"};
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return address;
    address.host = text.substr(1, close - 1);
    if (close + 1 < text.size() && text[close + 1] == ':' && close + 2 < text.size()) {
      address.service = text.substr(close + 2);
    }
    return address;
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    return address;
  }
  address.host = text.substr(0, colon);
  if (colon + 1 < text.size()) address.service = text.substr(colon + 1);
  return address;
}

ServiceAddress ServiceHost() {
  const std::string configured = EnvironmentValue("VETRIN_SERVICE_HOST");
  return SplitServiceHost(configured.empty() ? std::string(VETRIN_SERVICE_HOST_DEFAULT)
                                             : configured);
}

std::string ApiKeySetting(const std::string& data_folder, std::string* problem) {
  std::string key = TrimAsciiSpace(EnvironmentValue("VETRIN_API_KEY"));
  if (!key.empty()) return key;
  const std::string named_file = EnvironmentValue("VETRIN_API_KEY_FILE");
  const std::string path = named_file.empty() ? data_folder + "/apikey" : named_file;
  std::ifstream file(path, std::ios::binary);
  if (file) std::getline(file, key);
  key = TrimAsciiSpace(key);
  if (key.empty() && problem != nullptr) {
    *problem = std::string("no API key: VETRIN_API_KEY is not set and ") + path +
               (file ? " holds none on its first line" : " cannot be read");
  }
  return key;
}
