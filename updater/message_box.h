// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

/// Shows text in a modal message dialog with the caption "提示" and one OK button, and returns
/// once it is closed, whichever way. Without a display the text goes to standard error and the
/// call returns at once, as if OK had been pressed.
void ShowMessageBox(const std::string& text);
