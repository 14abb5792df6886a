// SPDX-License-Identifier: Apache-2.0
#include "package_inspection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "install_journal.h"
#include "installation_paths.h"

namespace {

/// name ends with "XXXXXX" as mkostemp fills it in after prefix.
bool IsTemporaryOf(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
         std::all_of(name.end() - 6, name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

/// Names the updater keeps for itself: its work folder, the hand-over files, and the
/// temporaries that a run removes as leftovers of a killed one. An entry there would be
/// installed only to be taken for the updater's own file.
bool IsReservedName(const std::string& placed) {
  std::string work = kInstallWorkFolder;
  work.pop_back();
  if (placed == work || placed.rfind(work + "/", 0) == 0) return true;
  const size_t slash = placed.find_last_of('/');
  const std::string base = slash == std::string::npos ? placed : placed.substr(slash + 1);
  if (base.rfind(".pelmo-install-", 0) == 0) return true;
  const InstallationPaths own = InstallationPaths::In("");
  for (const std::string* name : {&own.hand_over, &own.package, &own.server_version_file, &own.lock}) {
    if (placed == *name) return true;
  }
  for (const std::string* name :
       {&own.hand_over, &own.package, &own.server_version_file, &own.local_config}) {
    if (IsTemporaryOf(placed, *name + ".") || IsTemporaryOf(placed, *name + ".part-")) return true;
  }
  return false;
}

std::string Octal(uint32_t mode) {
  char text[16];
  snprintf(text, sizeof(text), "%04o", mode);
  return text;
}

bool LooksExecutable(const std::string& head) {
  return head.rfind(
             "\x7f"
             "ELF",
             0) == 0 ||
         head.rfind("#!", 0) == 0;
}

}  // namespace

std::string PlacedEntryName(const std::string& cleaned, std::string* refusal) {
  std::string placed;
  size_t start = 0;
  while (start <= cleaned.size()) {
    size_t end = std::min(cleaned.find('/', start), cleaned.size());
    const std::string step = cleaned.substr(start, end - start);
    start = end + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") return *refusal = "its name climbs out of the installation folder", "";
    placed += (placed.empty() ? "" : "/") + step;
  }
  if (IsReservedName(placed)) return *refusal = "its name is one the updater keeps for itself", "";
  return placed;
}

bool InspectPackage(PackageReader* reader, InstallFileSystem& fs, const std::string& folder,
                    bool check_data, std::vector<InspectedEntry>* entries,
                    std::vector<PackageFinding>* findings) {
  bool refused = false;
  auto note = [&](const PackageEntry& entry, bool refusal, const std::string& text) {
    findings->push_back({entry.index, entry.name, refusal, text});
    refused = refused || refusal;
  };
  PackageEntry count;
  if (!reader->DescribeEntry(-1, &count)) {
    findings->push_back({-1, "", true, "the entries cannot be counted"});
    return false;
  }
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::set<std::string> placed_names, link_names;
  for (int32_t index = 0; index < count.index; ++index) {
    InspectedEntry inspected;
    PackageEntry& entry = inspected.entry;
    if (!reader->DescribeEntry(index, &entry)) {
      entry.index = index;
      note(entry, true,
           "its headers cannot be read, or its local header disagrees with the "
           "central directory");
      continue;
    }
    const bool is_folder = (entry.attributes & kAttributeDirectory) != 0;
    std::string refusal;
    inspected.placed = PlacedEntryName(entry.name, &refusal);
    if (!refusal.empty()) {
      note(entry, true, refusal);
      continue;
    }
    // Two entries of one name would be installed one over the other in no fixed order.
    if (!placed_names.insert(inspected.placed).second) {
      note(entry, true, "a second entry named " + inspected.placed);
      continue;
    }
    if (entry.encrypted) note(entry, true, "encrypted");
    if (entry.symbolic_link) {
      std::string target;
      ExtractResult result = reader->ReadLinkTarget(index, &target);
      if (result != ExtractResult::kOk) {
        note(entry, true, DescribeExtractResult(result));
      } else if (!LinkTargetStaysInside(inspected.placed, target)) {
        note(entry, true,
             "a symbolic link to " + target + ", which leaves the installation folder");
      }
      // The attachment is run: it is the package's own program, never a link to another.
      if (inspected.placed == InstallationPaths::In("").attachment)
        note(entry, true, "the attachment is a symbolic link");
      link_names.insert(inspected.placed);
    }
    if (!is_folder && !IsDecodableMethod(entry.method))
      note(entry, true,
           "compression method " + DescribeMethod(entry.method) + " (" +
               std::to_string(entry.method) + ") cannot be decoded; use deflate");
    std::string head;
    if (check_data && !is_folder && !entry.encrypted && !entry.symbolic_link &&
        IsDecodableMethod(entry.method)) {
      ExtractResult result = reader->CheckEntryData(index, &head);
      if (result != ExtractResult::kOk) note(entry, true, DescribeExtractResult(result));
    }
    if (entry.stored_mode != 0 && (entry.stored_mode & 0777) != entry.mode && !entry.symbolic_link)
      note(entry, false,
           "mode " + Octal(entry.stored_mode & 07777) + " installed as " + Octal(entry.mode) +
               ((entry.stored_mode & 022) != 0 ? " (group and other never write)"
                                               : " (its owner always enters and writes it)"));
    if (entry.stored_mode == 0 && !is_folder) {
      struct stat present;
      const int error = base.empty() ? ENOENT : fs.Lstat(base + inspected.placed, &present);
      if (error != 0 && error != ENOENT) {
        note(entry, true, "cannot look at the file it replaces: " + std::string(strerror(error)));
      } else if (error == 0 && S_ISREG(present.st_mode)) {
        entry.mode = present.st_mode & 0755;
      } else if (LooksExecutable(head)) {
        note(entry, false,
             "a program stored without a Unix mode: installed " + Octal(entry.mode) +
                 " (not executable) where it is new, else "
                 "with the mode of the file it replaces");
      }
    }
    if (inspected.placed.empty() && is_folder) continue;
    entries->push_back(inspected);
  }
  // Nothing is written through a link of the package.
  for (const InspectedEntry& inspected : *entries) {
    for (size_t slash = inspected.placed.find('/'); slash != std::string::npos;
         slash = inspected.placed.find('/', slash + 1)) {
      if (link_names.count(inspected.placed.substr(0, slash)) != 0) {
        note(inspected.entry, true,
             "it lies inside the symbolic link " + inspected.placed.substr(0, slash));
        break;
      }
    }
  }
  return !refused;
}
