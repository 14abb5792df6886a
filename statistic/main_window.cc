// SPDX-License-Identifier: Apache-2.0
#include "main_window.h"

// Decides what a command number does and converts layout units to pixels, both without GTK, so
// neither needs a display.
CommandAction ActionForCommand(int command_id) {
  switch (command_id) {
    case kCommandOk:
    case kCommandCancel:
      return {CommandAction::Kind::kEndRun, command_id};
    case kCommandAbout:
      return {CommandAction::Kind::kShowAbout, 0};
    default:
      return {CommandAction::Kind::kNothing, 0};
  }
}

namespace {

// Multiplies and divides with rounding half away from zero, as the dialog manager does.
int ScaleRounded(int value, int numerator, int denominator) {
  // Widened first, so the multiplication cannot overflow int.
  long long product = static_cast<long long>(value) * numerator;
  // For 7 units across, (42 + 2) / 4 gives 11; for -7, (-42 - 2) / 4 gives -11.
  long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator
                                       : (product - half) / denominator);
}

}  // namespace

int DialogUnitsToPixelsX(int units) {
  return ScaleRounded(units, 6, 4);
}
int DialogUnitsToPixelsY(int units) {
  return ScaleRounded(units, 13, 8);
}
