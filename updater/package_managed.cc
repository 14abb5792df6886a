// SPDX-License-Identifier: Apache-2.0
#include "package_managed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool IsPackageManaged(const std::string& folder) {
  struct stat status;
  const std::string marker = folder + kPackageManagedMarker;
  if (lstat(marker.c_str(), &status) == 0 || errno != ENOENT) return true;
  // Asked as the kernel would decide a write by this process: root passes any folder but one
  // on a read-only file system.
  return faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0;
}
