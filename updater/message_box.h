#pragma once

#include <string>

/// The caption of every message the updater shows.
inline constexpr char kMessageBoxCaption[] = "提示";

/// Shows text in a modal message dialog with the caption "提示" and one OK button, and returns
/// once it is closed, whichever way. Without a display the text goes to standard error and the
/// call returns at once, as if OK had been pressed.
void ShowMessageBox(const std::string& text);
