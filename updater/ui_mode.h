// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "installation_paths.h"

/// What the dialog of "ui_mode" does.
enum class UiModeSituation {
  kSelfUpdating,    ///< the check runs and the dialog shows where it stands
  kPackageManaged,  ///< the dialog only tells that the system's package manager updates this
                    ///< installation; nothing is fetched or written
};

/// "ui_mode": shows the update dialog until the user closes it; without a display, one line
/// on standard error. False with the reason in *error when the dialog's check failed (or no
/// dialog could be shown).
bool RunUiMode(const InstallationPaths& paths, const std::string& update_url,
               UiModeSituation situation, std::string* error);
