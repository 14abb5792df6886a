#include "settings.h"

#include <cstdlib>

#ifndef PELMO_DEFAULT_BASE_URL
#error "PELMO_DEFAULT_BASE_URL comes from the build setting PELMO_BASE_URL"
#endif

std::string MakerBaseUrl() {
  const char* from_environment = std::getenv("PELMO_BASE_URL");
  std::string url = from_environment != nullptr && *from_environment != '\0'
                        ? from_environment
                        : PELMO_DEFAULT_BASE_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}
