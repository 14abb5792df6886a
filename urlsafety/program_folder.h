#pragma once

#include <string>

/// Folder of the executable of this process (/proc/self/exe), without a trailing "/"; a path
/// without any "/" is returned whole. Worked out again on every call; empty when unknown.
std::string ProgramFolder();

/// ProgramFolder() + "/gsb": where the list data files live. Empty when the program folder is
/// unknown, so that no data files are looked for below "/".
std::string DataFolder();

/// The data file of a list in the data folder: "black.dat" or "malware.dat" in it. Empty when
/// the folder is empty (unknown).
std::string DataFilePath(const std::string& data_folder, const char* file_name);
