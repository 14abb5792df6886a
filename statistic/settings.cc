// SPDX-License-Identifier: Apache-2.0
#include "settings.h"

#include <cstdlib>

namespace {

std::string FromEnvironmentOr(const char* name, const char* build_default) {
  const char* from_environment = std::getenv(name);
  if (from_environment != nullptr && from_environment[0] != '\0') return from_environment;
  return build_default;
}

}  // namespace

std::string MakerBaseUrl() {
  std::string url = FromEnvironmentOr("PELMO_BASE_URL", PELMO_DEFAULT_BASE_URL);
  // The page's path follows the base: "http://host/" would ask for "//tj.html".
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string CaFilePath() {
  return FromEnvironmentOr("PELMO_CA_FILE", PELMO_DEFAULT_CA_FILE);
}
