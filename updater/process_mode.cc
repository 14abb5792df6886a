#include "process_mode.h"

#include "pelmo_update_app.h"

// Installation is not built yet: the word ends the program like an unknown one.
void RunProcessMode(CPelmoUpdateApp&) {}
