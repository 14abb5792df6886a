#pragma once

class CPelmoUpdateApp;

/// What the dialog of "ui_mode" does.
enum class UiModeSituation {
  kSelfUpdating,    ///< the check runs and the dialog shows where it stands
  kPackageManaged,  ///< the dialog only tells that the system's package manager updates this
                    ///< installation; nothing is fetched or written
};

/// "ui_mode": shows the update dialog until the user closes it.
void RunUiMode(CPelmoUpdateApp& app, UiModeSituation situation);
