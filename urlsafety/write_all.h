// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

/// Writes all size bytes at data to fd, going on after short writes and interruptions. False
/// at the first write that fails (errno tells why).
bool WriteAll(int fd, const void* data, size_t size);
