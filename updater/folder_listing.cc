#include "folder_listing.h"

#include <dirent.h>

#include <algorithm>

bool ListFolderSorted(const std::string& folder, std::vector<std::string>* names) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return false;
  names->clear();
  while (dirent* item = readdir(listing)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  closedir(listing);
  std::sort(names->begin(), names->end());
  return true;
}
