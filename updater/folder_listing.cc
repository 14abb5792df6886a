// SPDX-License-Identifier: Apache-2.0
#include "folder_listing.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

bool ListFolderSorted(const std::string& folder, std::vector<std::string>* names) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return false;
  names->clear();
  // readdir gives nullptr both at the end and on an error; only errno tells them apart, and a
  // listing cut short is no listing.
  int error = 0;
  for (;;) {
    errno = 0;
    dirent* item = readdir(listing);
    if (item == nullptr) {
      error = errno;
      break;
    }
    std::string name = item->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  closedir(listing);
  if (error != 0) {
    errno = error;
    return false;
  }
  std::sort(names->begin(), names->end());
  return true;
}
