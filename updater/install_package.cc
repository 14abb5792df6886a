#include "install_package.h"

#include <cstdio>

#include "package_reader.h"

namespace {

bool Fail(std::string* error, const std::string& reason) {
  if (error != nullptr) *error = reason;
  return false;
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

bool InstallPackage(const std::string& package_path, const std::string& folder,
                    const PackagePublicKey& key, std::string* error) {
  // The signature is checked on the same open file that is then unpacked, so the bytes
  // installed are the bytes checked.
  std::unique_ptr<FILE, FileCloser> file(fopen(package_path.c_str(), "rbe"));
  if (!file) return Fail(error, "cannot open the package");
  std::string reason;
  if (!VerifyPackageSignature(fileno(file.get()), key, &reason)) return Fail(error, reason);

  PackageReader reader;
  if (!reader.Open(file.get())) return Fail(error, "not a readable ZIP archive");
  reader.SetBaseFolder(folder);
  PackageEntry count;
  if (!reader.DescribeEntry(-1, &count)) return Fail(error, "cannot count the entries");
  for (int32_t index = 0; index < count.index; ++index) {
    PackageEntry entry;
    if (!reader.DescribeEntry(index, &entry))
      return Fail(error, "entry " + std::to_string(index) + " is not readable");
    ExtractResult result = reader.ExtractEntry(index, entry.name);
    if (result != ExtractResult::kOk) {
      return Fail(error, "entry " + std::to_string(index) + " (" + entry.name +
                             "): " + DescribeExtractResult(result));
    }
  }
  return true;
}
