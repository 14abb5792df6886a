// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

typedef struct _WebKitUserContentFilter WebKitUserContentFilter;

/// Compiles a WebKit content rule list (JSON) into a filter for a web view's user content
/// manager, and waits for it (the main loop runs meanwhile). WebKit compiles into files of
/// its own: they go to a fresh private folder under the system's temporary folder, which is
/// removed again before this returns, on every way out. Returns a new reference, or nullptr
/// when the rules do not compile or no private folder can be made.
WebKitUserContentFilter* CompileContentFilter(const std::string& rules_json);
