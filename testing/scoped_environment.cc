// SPDX-License-Identifier: Apache-2.0
#include "scoped_environment.h"

#include <cstdlib>

namespace pelmo_testing {

// Restores a variable from a saved copy, where had_value_ tells a variable that was not set from
// one set to an empty value.
ScopedEnvironment::ScopedEnvironment(const char* name) : name_(name) {
  const char* old = std::getenv(name);
  had_value_ = old != nullptr;
  // Copied, since a later setenv may invalidate the pointer that getenv gave.
  if (had_value_) saved_ = old;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value)
    : ScopedEnvironment(name) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (had_value_) {
    setenv(name_.c_str(), saved_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace pelmo_testing
