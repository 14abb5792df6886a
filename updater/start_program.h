// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <string>

/// Starts the program file at path (argv[0] = path, no further arguments) with the updater's
/// environment and current folder. On success stores its process id in *pid and returns true.
bool StartProgram(const std::string& path, pid_t* pid);

/// Waits without a time limit for a process started by StartProgram to end. False when it
/// cannot be waited for.
bool WaitForProgram(pid_t pid);
