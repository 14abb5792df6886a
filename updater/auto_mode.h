#pragma once

class CPelmoUpdateApp;

/// "auto_mode": fetches the server version file (three attempts, with a pause after each of
/// the first two failures) and, when the server offers a newer version, downloads the package
/// and writes the hand-over file.
void RunAutoMode(CPelmoUpdateApp& app);
