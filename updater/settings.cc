#include "settings.h"

#include <cstdint>
#include <cstdlib>

#ifndef PELMO_DEFAULT_BASE_URL
#error "PELMO_DEFAULT_BASE_URL comes from the build setting PELMO_BASE_URL"
#endif
#ifndef PELMO_DEFAULT_MAX_PACKAGE_BYTES
#error "PELMO_DEFAULT_MAX_PACKAGE_BYTES comes from the build setting PELMO_MAX_PACKAGE_BYTES"
#endif

std::string MakerBaseUrl() {
  const char* from_environment = std::getenv("PELMO_BASE_URL");
  std::string url = from_environment != nullptr && *from_environment != '\0'
                        ? from_environment
                        : PELMO_DEFAULT_BASE_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

uint64_t MaxPackageBytes() {
  const char* text = std::getenv("PELMO_MAX_PACKAGE_BYTES");
  if (text == nullptr || *text == '\0') return PELMO_DEFAULT_MAX_PACKAGE_BYTES;
  uint64_t bytes = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return PELMO_DEFAULT_MAX_PACKAGE_BYTES;
    const uint64_t digit = static_cast<uint64_t>(*c - '0');
    if (bytes > (UINT64_MAX - digit) / 10) return PELMO_DEFAULT_MAX_PACKAGE_BYTES;
    bytes = bytes * 10 + digit;
  }
  return bytes;
}

std::string DiagnosticLogPath() {
  const char* path = std::getenv("PELMO_UPDATE_DIAGNOSTIC_LOG");
  return path != nullptr ? path : "";
}
