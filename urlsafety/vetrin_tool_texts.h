// SPDX-License-Identifier: Apache-2.0
#pragma once

// Every text that the vetrin tool shows, in one place. Answers on standard output are data
// (their form is part of the tool's interface); the rest goes to standard error, prefixed
// "vetrin: ". The library itself shows nothing: the update's reasons are built where each
// failure is found (they also go to the diagnostic log).
namespace tool_texts {

inline constexpr char kUsage[] =
    "Usage: vetrin check [URL...]\n"
    "  or:  vetrin load\n"
    "  or:  vetrin hashes URL\n"
    "  or:  vetrin update\n"
    "  or:  vetrin --help\n"
    "Checks URLs against the Safe Browsing lists through libvetrin.so, loaded from this\n"
    "program's folder. The lists are black.dat and malware.dat in the data folder: the\n"
    "environment variable VETRIN_DATA_FOLDER, else the build's folder, else gsb/ beside\n"
    "this program.\n"
    "\n"
    "Commands:\n"
    "  check    prints listed<TAB>URL or clean<TAB>URL for each URL (URLs from standard\n"
    "           input, one a line, when none given)\n"
    "  load     loads both lists and prints the result (1 or 0)\n"
    "  hashes   prints HASH<TAB>EXPRESSION for each lookup expression of URL\n"
    "  update   updates both lists from the service and shows them; exit status 1 when a\n"
    "           list was not brought up to date (the reason goes to standard error). Each\n"
    "           list's exchange may take VETRIN_UPDATE_TIMEOUT seconds, five minutes when\n"
    "           neither that variable nor the build sets a deadline. As root it refuses a\n"
    "           data folder that belongs to another user\n"
    "A list without data is named on standard error by check and load.\n";

// Standard error, printf formats.
inline constexpr char kUsageError[] = "vetrin: %s\n%s";
inline constexpr char kNoCommand[] = "no command given";
inline constexpr char kUnknownCommand[] = "unknown command: ";
inline constexpr char kLoadTakesNoArguments[] = "load takes no arguments";
inline constexpr char kHashesTakesOneUrl[] = "hashes takes one URL";
inline constexpr char kUpdateTakesNoArguments[] = "update takes no arguments";
inline constexpr char kCannotLoadLibrary[] = "vetrin: cannot load %s: %s\n";
inline constexpr char kLibraryLacksExport[] = "vetrin: libvetrin.so has no %s\n";
inline constexpr char kNoDataFolder[] = "vetrin: the %s list has no data: no data folder is known\n";
inline constexpr char kListFileUnusable[] = "vetrin: the %s list has no data: %s: %s\n";
inline constexpr char kListWithoutVersion[] = "vetrin: the %s list has no data: %s holds no version\n";
inline constexpr char kListWithoutTexts[] = "vetrin: the %s list is empty: %s holds no hash texts\n";
// These two start with the journal's warning level ("<4>") when standard error is the journal.
inline constexpr char kListNotUpdated[] = "%svetrin: the %s list was not brought up to date: %s\n";
inline constexpr char kRootUpdateRefused[] =
    "%svetrin: %s belongs to user %u, not root: an update as root would leave lists that user "
    "cannot replace. Update as that user, or for the system's lists: systemctl start "
    "vetrin-update.service\n";

// Standard output.
inline constexpr char kListed[] = "listed\t";
inline constexpr char kClean[] = "clean\t";
inline constexpr char kLoadResult[] = "%d\n";
inline constexpr char kListState[] = "%s\t%s\tversion %d.%d\t%lld hash texts\n";
inline constexpr char kListWithoutData[] = "%s\tno data (%s)\n";

}  // namespace tool_texts
