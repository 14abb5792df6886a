// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

/// The file whose presence marks an installation folder that the system's package manager
/// owns (the Debian packages install it). Its content does not matter.
inline constexpr char kPackageManagedMarker[] = "Resource/package-managed";

/// True when the updater must leave the installation folder alone: the folder (ending with
/// "/") carries the marker, or the running user cannot write into it. The marker holds for
/// every user, root included; a marker that cannot be looked at (any error but "no such
/// file") counts as present, so a doubt never lets the updater write.
bool IsPackageManaged(const std::string& folder);
