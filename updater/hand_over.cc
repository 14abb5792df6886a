#include "hand_over.h"

#include "profile.h"

bool WriteHandOverFile(const std::string& folder, const Version& version) {
  const std::string file = folder + "update.tmp";
  bool wrote_flag = WriteProfileText("Update", "IsCopy", "1", file);
  bool wrote_version = WriteProfileText("Update", "Vesion", FormatVersionText(version), file);
  return wrote_flag && wrote_version;
}
