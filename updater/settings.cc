// SPDX-License-Identifier: Apache-2.0
#include "settings.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#ifndef PELMO_DEFAULT_BASE_URL
#error "PELMO_DEFAULT_BASE_URL comes from the build setting PELMO_BASE_URL"
#endif
#ifndef PELMO_DEFAULT_MAX_PACKAGE_BYTES
#error "PELMO_DEFAULT_MAX_PACKAGE_BYTES comes from the build setting PELMO_MAX_PACKAGE_BYTES"
#endif
#ifndef PELMO_DEFAULT_MIN_DOWNLOAD_RATE
#error "PELMO_DEFAULT_MIN_DOWNLOAD_RATE comes from the build setting PELMO_MIN_DOWNLOAD_RATE"
#endif
#ifndef PELMO_DEFAULT_VERSION_FILE_DEADLINE
#error "PELMO_DEFAULT_VERSION_FILE_DEADLINE comes from the build setting PELMO_VERSION_FILE_DEADLINE"
#endif
#ifndef PELMO_DEFAULT_CA_FILE
#error "PELMO_DEFAULT_CA_FILE comes from the build setting PELMO_CA_FILE"
#endif

namespace {

// A setting that must be above 0: the environment's number when it is one, else the default.
uint64_t PositiveSetting(const char* name, uint64_t default_value) {
  // A 0 falls back to the default just like a missing or malformed number.
  std::optional<uint64_t> number = DecimalFromEnvironment(name);
  return number && *number > 0 ? *number : default_value;
}

}  // namespace

std::optional<uint64_t> DecimalFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  // A variable set to nothing is treated as not set.
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint64_t number = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(*c - '0');
    // Tests before multiplying whether number * 10 + digit would pass UINT64_MAX. After
    // 1844674407370955161 a 5 still fits, giving the maximum itself, while a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::string MakerBaseUrl() {
  const char* from_environment = std::getenv("PELMO_BASE_URL");
  std::string url = from_environment != nullptr && *from_environment != '\0'
                        ? from_environment
                        : PELMO_DEFAULT_BASE_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

uint64_t MaxPackageBytes() {
  // Unlike the two settings below, a 0 from the environment is kept as the limit.
  return DecimalFromEnvironment("PELMO_MAX_PACKAGE_BYTES").value_or(PELMO_DEFAULT_MAX_PACKAGE_BYTES);
}

uint64_t MinDownloadRate() {
  return PositiveSetting("PELMO_MIN_DOWNLOAD_RATE", PELMO_DEFAULT_MIN_DOWNLOAD_RATE);
}

uint64_t VersionFileDeadlineSeconds() {
  return PositiveSetting("PELMO_VERSION_FILE_DEADLINE", PELMO_DEFAULT_VERSION_FILE_DEADLINE);
}

std::string CaFile() {
  const char* from_environment = std::getenv("PELMO_CA_FILE");
  // An empty variable gives the build setting, so it cannot switch a built-in file back to the
  // system's store.
  return from_environment != nullptr && *from_environment != '\0' ? from_environment
                                                                    : PELMO_DEFAULT_CA_FILE;
}

std::string DiagnosticLogPath() {
  const char* path = std::getenv("PELMO_UPDATE_DIAGNOSTIC_LOG");
  // There is no build setting behind this one; unset and empty both give the empty path.
  return path != nullptr ? path : "";
}
