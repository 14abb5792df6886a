// SPDX-License-Identifier: Apache-2.0
#include "test_hooks.h"

#include "update_dialog.h"

#ifdef PELMO_TEST_HOOKS

#include <cstdint>
#include <cstdlib>

#include "settings.h"

namespace {

// Answers the test hooks from environment variables when PELMO_TEST_HOOKS is defined, and
// otherwise with fixed "not set" values. An unset variable and an empty one both read as an empty
// string here.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::optional<std::chrono::milliseconds> TestRetryPause() {
  const std::optional<uint64_t> milliseconds =
      DecimalFromEnvironment("PELMO_UPDATE_TEST_RETRY_PAUSE_MS");
  // A larger number would not fit the signed count and could turn into a negative pause in the
  // cast, so it counts as not set.
  if (!milliseconds ||
      *milliseconds > static_cast<uint64_t>(std::chrono::milliseconds::max().count())) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*milliseconds));
}

std::string TestLockFolder() {
  return Variable("PELMO_UPDATE_TEST_LOCK_FOLDER");
}

// TestDialogControl lives with the dialog's test seam, in update_dialog_test_control_gtk.cc.

#else  // the shipped program

std::optional<std::chrono::milliseconds> TestRetryPause() {
  return std::nullopt;
}

std::string TestLockFolder() {
  return std::string();
}

std::unique_ptr<DialogTestControl> TestDialogControl(CPelmoUpdateDlg*) {
  return nullptr;
}

#endif
