// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>

/// Runs the task on the GTK main loop (the default main context); callable from any thread.
void PostToMainLoop(std::function<void()> task);
