// SPDX-License-Identifier: Apache-2.0
#include "update_dialog.h"

#include <cmath>

namespace {

// Base units of the dialog's font (9 points at 96 dots per inch).
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 12;

int RoundedScale(int value, int numerator, int denominator) {
  return static_cast<int>(std::lround(static_cast<double>(value) * numerator / denominator));
}

}  // namespace

DialogRect DialogUnitsToPixels(const DialogRect& units) {
  return {RoundedScale(units.x, kBaseUnitX, 4), RoundedScale(units.y, kBaseUnitY, 8),
          RoundedScale(units.width, kBaseUnitX, 4), RoundedScale(units.height, kBaseUnitY, 8)};
}
