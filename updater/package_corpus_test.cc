// SPDX-License-Identifier: Apache-2.0
// Packages made by the ZIP tools that makers really use, generated at test time, each installed
// by the installer over an earlier release and compared with what `unzip` (or Python's zipfile)
// extracts from the same archive over the same release.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "install_package.h"
#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// Runs the command under sh -c, which hands the arguments over as $0, $1 and so on, so paths with
// spaces or quotes need no escaping as long as the command quotes those names. True only for exit
// status 0; output then holds what the command printed to standard output, not its error messages.
bool RunShell(const std::string& command, const std::vector<std::string>& arguments,
              const std::string& folder, std::string* output) {
  std::vector<std::string> argv = {"/bin/sh", "-c", command};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess::Options options;
  options.capture_stdout = true;
  options.working_folder = folder;
  std::string error;
  auto child = ChildProcess::Start(argv, options, &error);
  // The comma assigns the start error first and then returns false, so the caller can print output
  // as the reason either way.
  if (!child) return *output = error, false;
  *output = child->ReadAll(std::chrono::seconds(120));
  // If Wait gives no exit status, -1 stands in for it and the command counts as failed.
  return child->Wait(std::chrono::seconds(120)).value_or(-1) == 0;
}

// The name travels as $0, and command -v accepts both a bare name, looked up in PATH, and a full
// path such as PELMO_PYTHON3. A shell that cannot be started also gives false.
bool HasProgram(const std::string& name) {
  std::string output;
  return RunShell("command -v \"$0\" >/dev/null", {name}, "", &output);
}

/// The tree without permission bits: name to "folder", "file BYTES", "link TARGET" or "other".
std::map<std::string, std::string> Contents(const std::string& folder) {
  std::map<std::string, std::string> contents;
  for (auto [name, state] : SnapshotTree(folder)) {
    // Without a space find returns npos, and the substr below then takes the whole state as the
    // kind.
    const size_t kind_end = state.find(' ');
    const std::string kind = state.substr(0, kind_end);
    if (kind == "link") {
      contents[name] = state;
    } else if (kind == "file") {
      // Drops the second field and keeps the bytes, which may hold spaces themselves: in "file M a
      // b" kind_end is 4, the next space is at 6, and the rest from 7 is "a b".
      contents[name] = "file " + state.substr(state.find(' ', kind_end + 1) + 1);
    } else {
      contents[name] = kind;
    }
  }
  return contents;
}

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, which
// passes a test for forbidden bits but fails a comparison with an expected mode.
mode_t ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Runs in the folder to pack, with the archive as argv[1] and the method's name as argv[2].
// Sorting folders in place also fixes the order in which os.walk descends. Links to files are
// opened like files, so their targets' bytes are stored, and force_zip64 brings the ZIP64 fields
// even to small entries.
const char kPythonZip[] = R"(
import os, sys, zipfile
method = {'deflate': zipfile.ZIP_DEFLATED, 'bzip2': zipfile.ZIP_BZIP2,
          'stored': zipfile.ZIP_STORED}[sys.argv[2]]
with zipfile.ZipFile(sys.argv[1], 'w', method) as archive:
    for folder, folders, files in os.walk('.'):
        folders.sort()
        for name in sorted(folders):
            # A folder entry as ZipInfo('d/') makes it: a mode without the folder's type bits.
            path = os.path.relpath(os.path.join(folder, name))
            info = zipfile.ZipInfo(path + '/')
            info.external_attr = (os.stat(path).st_mode & 0o7777) << 16
            archive.writestr(info, b'')
        for name in sorted(files):
            path = os.path.relpath(os.path.join(folder, name))
            with open(path, 'rb') as source, archive.open(
                    zipfile.ZipInfo.from_file(path, path), 'w', force_zip64=True) as target:
                target.write(source.read())
)";

// Each test gets a new release tree to pack; MakeOldRelease lays down the tree it is installed
// over. The two differ in every file they share, so a file left unreplaced shows up in the
// comparison.
class PackageCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The release: the browser and the updater (programs), a library in a folder, a large
    // compressible file, an empty folder, a file of a maker whose umask was 000, a private
    // folder.
    MakeFolder(release_);
    Write(release_ + "/Pelmo", "#!/bin/sh\necho new browser\n", 0755);
    Write(release_ + "/PelmoUpdate", "#!/bin/sh\necho new updater\n", 0755);
    MakeFolder(release_ + "/lib");
    // The differing tail makes a library cut short visible, which a run of equal bytes would show
    // only by its length.
    Write(release_ + "/lib/libvetrin.so.1.0.0", std::string(300000, 'v') + "end", 0644);
    // The library's links, as the installation folder holds them (tools that store links
    // keep them; the others store the file they lead to).
    ASSERT_EQ(symlink("libvetrin.so.1.0.0", (release_ + "/lib/libvetrin.so.1").c_str()), 0);
    // A chain of two links: libvetrin.so leads to libvetrin.so.1, and that to the real file.
    ASSERT_EQ(symlink("libvetrin.so.1", (release_ + "/lib/libvetrin.so").c_str()), 0);
    std::string text;
    // 7919 and 10007 share no factor, so the numbers jump about (0, 7919, 5831, ...) and repeat
    // only after 10007 lines. The largest product, about 158 million, still fits an int.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    Write(release_ + "/Resource/manual.txt", text, 0644);
    // The target climbs out of Resource but stays inside the release. The folder exists by now
    // because Write made it for manual.txt.
    ASSERT_EQ(symlink("../lib/libvetrin.so", (release_ + "/Resource/vetrin").c_str()), 0);
    // Stays empty, so only a folder entry of its own can carry it through an archive.
    MakeFolder(release_ + "/plugins");
    Write(release_ + "/tools/helper", "#!/bin/sh\necho helper\n", 0777);
    MakeFolder(release_ + "/private");
    // chmod sets the exact mode, while the mode given to mkdir is cut by the umask.
    ASSERT_EQ(chmod((release_ + "/private").c_str(), 0750), 0);
    Write(release_ + "/private/key.txt", "private", 0600);
  }

  // Makes one level only: the parent must exist and the path must not. A failed ASSERT leaves just
  // this helper, so the caller runs on with the failure recorded.
  void MakeFolder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

  // Makes the file's folder if it is missing, but not that folder's parent. The chmod comes last
  // so that the mode does not depend on the umask.
  void Write(const std::string& path, const std::string& bytes, mode_t mode) {
    const std::string folder = path.substr(0, path.find_last_of('/'));
    struct stat status;
    if (stat(folder.c_str(), &status) != 0) MakeFolder(folder);
    ASSERT_TRUE(WriteFileBytes(path, bytes)) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }

  /// The earlier release in folder: the programs executable, a file the package does not
  /// bring.
  void MakeOldRelease(const std::string& folder) {
    MakeFolder(folder);
    Write(folder + "/Pelmo", "old browser", 0755);
    Write(folder + "/PelmoUpdate", "old updater", 0755);
    Write(folder + "/lib/libvetrin.so.1.0.0", "old library", 0644);
    // Packages that keep links must put a link in place of this regular file; the others replace
    // it with a file.
    Write(folder + "/lib/libvetrin.so", "a file where the package has a link", 0644);
    Write(folder + "/old-only.txt", "kept", 0644);
  }

  // Must stay declared before release_, whose initializer uses it.
  TempFolder temp_ = TempFolder::CreateOrDie();
  std::string release_ = temp_.Path("release");
};

// Each tool packs the same release. The signed archive is installed over one copy of the old
// release and extracted over a second, and the two trees must match; a row with a refusal must
// instead leave its copy as it was.
TEST_F(PackageCorpusTest, PackagesOfCommonToolsInstallAsUnzipExtractsThem) {
  const struct {
    const char* what;
    const char* program;  ///< needed to make the archive
    // The Python rows also use $1, the interpreter, and $2, the script; the other commands ignore
    // them.
    const char* command;  ///< run in the release folder; $0 is the archive to write
    bool unix_modes;      ///< the tool stores Unix modes
    const char* refusal;  ///< empty: installs
  } kCases[] = {
      {"Info-ZIP zip, links kept", "zip", "zip -q -r -y \"$0\" .", true, ""},
      {"Info-ZIP zip, links followed", "zip", "zip -q -r \"$0\" .", true, ""},
      {"Info-ZIP zip, ZIP64 forced", "zip", "zip -q -r -fz \"$0\" .", true, ""},
      {"Info-ZIP zip to a pipe (data descriptors)", "zip", "zip -q -r - . | cat > \"$0\"", true,
       ""},
      {"Info-ZIP zip, bzip2", "zip", "zip -q -r -Z bzip2 \"$0\" .", true, ""},
      {"Info-ZIP zip, stored", "zip", "zip -q -r -0 \"$0\" .", true, ""},
      {"7-Zip, deflate", "7z", "7z a -tzip -snl -mm=Deflate \"$0\" . >/dev/null", true, ""},
      {"7-Zip, bzip2", "7z", "7z a -tzip -mm=BZip2 \"$0\" . >/dev/null", true, ""},
      {"7-Zip, stored", "7z", "7z a -tzip -mm=Copy \"$0\" . >/dev/null", true, ""},
      {"7-Zip, Deflate64", "7z", "7z a -tzip -mm=Deflate64 \"$0\" . >/dev/null", true, "Deflate64"},
      {"bsdtar", "bsdtar", "bsdtar -a -cf \"$0\" .", true, ""},
      {"bsdtar to a pipe (padded to 10 KiB)", "bsdtar",
       "bsdtar --format zip -cf - . | cat > \"$0\"", true, ""},
      {"Python zipfile, deflate and ZIP64", PELMO_PYTHON3, "\"$1\" -c \"$2\" \"$0\" deflate", true,
       ""},
      {"Python zipfile, bzip2", PELMO_PYTHON3, "\"$1\" -c \"$2\" \"$0\" bzip2", true, ""},
      {"the JDK's jar (no Unix modes)", "jar", "jar cfM \"$0\" .", false, ""},
  };
  const PackagePublicKey& key = TestKey().public_key;
  int tried = 0;
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    if (!HasProgram(test_case.program)) {
      printf("skipped \"%s\": %s is not installed\n", test_case.what, test_case.program);
      continue;
    }
    ++tried;
    // Numbered by the cases that really run, so each gets its own archive and folders, which
    // MakeFolder needs because it fails on an existing path.
    const std::string name = "case" + std::to_string(tried);
    const std::string package = temp_.Path(name + ".zip");
    std::string output;
    // The archive is written beside the release folder, not in it, so packing "." cannot pick up
    // the archive itself.
    ASSERT_TRUE(
        RunShell(test_case.command, {package, PELMO_PYTHON3, kPythonZip}, release_, &output))
        << output;
    std::string error;
    ASSERT_TRUE(SignPackageFile(package, TestKey().seed, kFixtureVersion, &error)) << error;

    const std::string installed = temp_.Path(name + "-installed");
    MakeOldRelease(installed);
    // Taken before the install and with the modes included, so that a refused package can be shown
    // to have changed nothing.
    const auto old_tree = SnapshotTree(installed);
    const bool done = InstallPackage(package, installed, key, {}, nullptr, &error);
    if (*test_case.refusal != '\0') {
      // The maker's verify names the refusal first.
      std::string report;
      EXPECT_FALSE(RunShell("\"$0\" verify --public-key \"$1\" \"$2\"",
                            {PELMO_PACKAGE_TOOL, TestKey().public_hex, package}, "", &report));
      EXPECT_NE(report.find(std::string("refused: compression method ") + test_case.refusal),
                std::string::npos)
          << report;
      EXPECT_FALSE(done);
      EXPECT_NE(error.find(test_case.refusal), std::string::npos) << error;
      EXPECT_EQ(SnapshotTree(installed), old_tree);
      continue;
    }
    ASSERT_TRUE(done) << error;

    const std::string extracted = temp_.Path(name + "-unzip");
    MakeOldRelease(extracted);
    if (HasProgram("unzip")) {
      // -o overwrites without asking, since files of the old release already stand at some of the
      // names.
      ASSERT_TRUE(RunShell("unzip -q -o \"$0\" -d \"$1\"", {package, extracted}, "", &output))
          << output;
    } else {
      // Here $0 is the package and $2 the target folder, which the script sees as argv[1] and
      // argv[2].
      ASSERT_TRUE(
          RunShell("\"$1\" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1])"
                   ".extractall(sys.argv[2])' \"$0\" \"$2\"",
                   {package, PELMO_PYTHON3, extracted}, "", &output))
          << output;
    }
    // Modes are left out because the installer narrows them on purpose; the checks below cover
    // them.
    EXPECT_EQ(Contents(installed), Contents(extracted));

    // Group and other never write; the programs stay executable whether the tool stored modes
    // or not (without them, a replaced file keeps its mode).
    for (const auto& [entry, state] : SnapshotTree(installed)) {
      // Linux reports mode 0777 for a link itself, which would fail the check though it grants
      // nothing.
      if (state.rfind("link ", 0) != 0) {
        EXPECT_EQ(ModeOf(installed + "/" + entry) & 022, 0u) << entry;
      }
    }
    // For the archive without modes, this is the 0755 that MakeOldRelease gave the replaced file.
    EXPECT_EQ(ModeOf(installed + "/Pelmo"), 0755u);
    EXPECT_EQ(ModeOf(installed + "/PelmoUpdate"), 0755u);
    if (test_case.unix_modes) {
      // Packed as 0777 and installed without the write bits of group and other: 0777 less 022 is
      // 0755. The two private modes hold no such bits and come through unchanged. None of the
      // three is in the old release, so without stored modes there would be nothing to keep.
      EXPECT_EQ(ModeOf(installed + "/tools/helper"), 0755u);
      EXPECT_EQ(ModeOf(installed + "/private"), 0750u);
      EXPECT_EQ(ModeOf(installed + "/private/key.txt"), 0600u);
    }
  }
  // Keeps the test from passing when every case was skipped.
  EXPECT_GT(tried, 0) << "no ZIP tool is installed";
}

}  // namespace
