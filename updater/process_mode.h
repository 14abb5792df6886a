#pragma once

class CPelmoUpdateApp;

/// "process_mode": installs the package that auto_mode prepared, records the new version, runs
/// the package's attachment program and starts the browser.
void RunProcessMode(CPelmoUpdateApp& app);
