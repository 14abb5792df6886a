#include "ui_mode.h"

#include "pelmo_update_app.h"

// The dialog is not built yet: the word ends the program like an unknown one.
void RunUiMode(CPelmoUpdateApp&) {}
