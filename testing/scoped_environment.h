// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace pelmo_testing {

/// Saves an environment variable and puts it back as it was found (set to its old value, or
/// removed) when the object ends. With a value it also sets the variable, or removes it when
/// the value is null; without one the test changes the variable as it likes.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const char* name);
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string saved_;
};

}  // namespace pelmo_testing
