// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class CPelmoUpdateDlg;
class DialogTestControl;

/// Hooks through which the tests and the demo steer PelmoUpdate. Only the test build of the
/// program (compiled with PELMO_TEST_HOOKS) reads them; in the shipped program each answers
/// "not set" and none of their environment variables is read.

/// auto_mode's pause between two attempts: PELMO_UPDATE_TEST_RETRY_PAUSE_MS, a decimal number
/// of milliseconds; nullopt when not set or not a number.
std::optional<std::chrono::milliseconds> TestRetryPause();

/// A folder of the test's own for the single-instance lock, so that tests running side by side
/// do not meet on the user's lock: PELMO_UPDATE_TEST_LOCK_FOLDER; empty when not set.
std::string TestLockFolder();

/// The dialog's test control when PELMO_UPDATE_DIALOG_CONTROL names a FIFO; nullptr otherwise.
/// Call once the dialog's widgets exist.
std::unique_ptr<DialogTestControl> TestDialogControl(CPelmoUpdateDlg* dialog);
