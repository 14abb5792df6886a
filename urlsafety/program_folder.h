// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>

/// The target of the symbolic link at link_path, read whole however long it is: the buffer
/// starts at first_buffer bytes and doubles until the target fits. Empty when the link cannot
/// be read.
std::string LinkTarget(const char* link_path, size_t first_buffer = 4096);

/// Folder of the executable of this process (/proc/self/exe), without a trailing "/"; a path
/// without any "/" is returned whole. Worked out again on every call; empty when unknown.
std::string ProgramFolder();

/// The folder that holds the lists' data files and the "apikey" file: the environment variable
/// VETRIN_DATA_FOLDER when it is set and not empty, else the build setting of the same name
/// when it is not empty, else ProgramFolder() + "/gsb". Empty when the program folder is
/// unknown and neither setting names a folder, so that no data files are looked for below "/".
std::string DataFolder();

/// The data file of a list in the data folder: "black.dat" or "malware.dat" in it. Empty when
/// the folder is empty (unknown).
std::string DataFilePath(const std::string& data_folder, const char* file_name);
