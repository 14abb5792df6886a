#include "settings.h"

#include <cstdlib>

std::string MakerBaseUrl() {
  const char* from_environment = std::getenv("PELMO_BASE_URL");
  if (from_environment != nullptr && from_environment[0] != '\0') return from_environment;
  return PELMO_DEFAULT_BASE_URL;
}
