#include "hand_over.h"

#include <unistd.h>

#include "profile.h"

bool WriteHandOverFile(const std::string& folder, const Version& version) {
  const std::string file = folder + "update.tmp";
  const std::string text = "[Update]\nIsCopy=1\nVesion=" + FormatVersionText(version) + "\n";
  if (ReplaceFile(file, text)) return true;
  unlink(file.c_str());
  return false;
}
