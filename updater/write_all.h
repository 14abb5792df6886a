// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

/// Writes all size bytes at data to fd, going on after short writes and interruptions. False
/// at the first write that fails.
bool WriteAll(int fd, const char* data, size_t size);
