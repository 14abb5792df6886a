// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelmo_testing {

/// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempFolder {
 public:
  static std::optional<TempFolder> Create(std::string* error);
  /// Like Create, but aborts the test program when no folder can be made.
  static TempFolder CreateOrDie();

  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  /// Absolute path, no trailing "/".
  const std::string& path() const { return path_; }
  /// path() + "/" + relative.
  std::string Path(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  void Remove();
  std::string path_;
};

/// Writes the bytes to the file, creating or truncating it. Returns false on failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes);
/// The whole content of the file, or nullopt when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path);
/// The names in a folder (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> ListFolder(const std::string& path);

}  // namespace pelmo_testing
