// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>

/// The target of the symbolic link at link_path, read whole however long it is: the buffer
/// starts at first_buffer bytes and doubles until the target fits. Empty when the link cannot
/// be read.
std::string LinkTarget(const char* link_path, size_t first_buffer = 4096);

/// The folder of the running program's executable (/proc/self/exe) with its trailing "/";
/// empty when it cannot be found.
std::string ProgramFolder();
