// SPDX-License-Identifier: Apache-2.0
#include "hand_over.h"

#include <unistd.h>

#include "profile.h"

// Builds the section and both keys as one text for a single ReplaceFile call; if that fails, path
// itself is unlinked.
bool WriteHandOverFile(const std::string& path, const Version& version) {
  const std::string text = std::string("[") + kUpdateSection + "]\n" + kHandOverKey + "=1\n" +
                           kVersionKey + "=" + FormatVersionText(version) + "\n";
  if (ReplaceFile(path, text)) return true;
  unlink(path.c_str());
  return false;
}
