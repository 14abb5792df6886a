#pragma once

class CPelmoUpdateApp;

/// "ui_mode": shows the update dialog until the user closes it.
void RunUiMode(CPelmoUpdateApp& app);
