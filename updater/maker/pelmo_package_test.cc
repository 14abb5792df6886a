// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "install_package.h"
#include "package_reader.h"
#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::FileExists;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// Runs the packaging tool as a child process, the way a maker would from a shell, and checks its
// exit status, its output and the files it leaves behind. Each fixture test starts with a fresh
// folder and a newly made key; most then fill a release folder, build or sign a package from it,
// and pass that package to InstallPackage, so that the tool and the installer are held to the same
// rules. Status 0 stands for success, 1 for a command that was understood but failed or refused,
// and 2 for a usage mistake.
struct RunResult {
  // Stays -1 when the child does not start or Wait yields no value, so it equals none of the
  // statuses 0, 1 and 2 that the tests expect.
  int status = -1;
  std::string output;
};

// Captures standard output alone. The tool writes its failures to standard error, so a test that
// wants to read them has to merge the two streams in a shell.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& folder = "") {
  ChildProcess::Options options;
  options.capture_stdout = true;
  options.working_folder = folder;
  std::string error;
  auto child = ChildProcess::Start(argv, options, &error);
  EXPECT_TRUE(child) << error;
  RunResult result;
  if (!child) return result;
  // The output is drained before the wait: a child that fills the pipe blocks until someone reads
  // it, and waiting first could use up the whole minute.
  result.output = child->ReadAll(std::chrono::seconds(60));
  result.status = child->Wait(std::chrono::seconds(60)).value_or(-1);
  return result;
}

RunResult Tool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {PELMO_PACKAGE_TOOL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunProgram(argv);
}

// Gives the permission bits with setuid, setgid and sticky, so an unexpected special bit fails a
// comparison too. A file that cannot be examined gives 0, which matches no mode expected here.
mode_t ModeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The tool itself makes the key pair, so it differs from the pair behind TestKey(), which serves
// as the foreign key. from_ is what gets packed, install_ is where packages are installed, and
// package_ does not exist until a test makes it.
class PelmoPackageTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the bodies may rely on the key
  // and on both folders.
  void SetUp() override {
    RunResult keygen = Tool({"keygen", key_file_});
    ASSERT_EQ(keygen.status, 0);
    // 64 hexadecimal characters and the line break that keygen prints after them.
    ASSERT_EQ(keygen.output.size(), 65u) << keygen.output;
    public_hex_ = keygen.output.substr(0, 64);
    ASSERT_TRUE(ParsePackagePublicKey(public_hex_));
    public_key_ = *ParsePackagePublicKey(public_hex_);
    ASSERT_EQ(mkdir(from_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(install_.c_str(), 0755), 0);
  }

  /// A small release: a program, a read-only file, a file in a folder and an empty folder.
  void MakeRelease() {
    ASSERT_TRUE(WriteFileBytes(from_ + "/Pelmo", "#!/bin/sh\necho browser\n"));
    // chmod sets the mode exactly, whatever the umask was when the file was created.
    ASSERT_EQ(chmod((from_ + "/Pelmo").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(from_ + "/licence.txt", std::string(5000, 'L')));
    ASSERT_EQ(chmod((from_ + "/licence.txt").c_str(), 0444), 0);
    ASSERT_EQ(mkdir((from_ + "/Resource").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(from_ + "/Resource/skin.dat", "skin"));
    // The access time comes first, the modification time second. They differ so that a mix-up of
    // the two shows after installation.
    struct utimbuf times = {1500000000, 1600000000};
    ASSERT_EQ(utime((from_ + "/Resource/skin.dat").c_str(), &times), 0);
    // No file lies in this folder, so it reaches the installation only through an entry of its
    // own, "plugins/".
    ASSERT_EQ(mkdir((from_ + "/plugins").c_str(), 0755), 0);
  }

  // Expects package_ to be signed with the fixture's key. A failed ASSERT leaves only this helper:
  // the calling test records the failure and goes on.
  void ExpectReleaseInstalled() {
    std::string error;
    ASSERT_TRUE(InstallPackage(package_, install_, public_key_, {}, nullptr, &error)) << error;
    EXPECT_EQ(ReadFileBytes(install_ + "/Pelmo"), std::string("#!/bin/sh\necho browser\n"));
    EXPECT_EQ(ModeOf(install_ + "/Pelmo"), 0755u);
    EXPECT_EQ(ModeOf(install_ + "/licence.txt"), 0444u);
    EXPECT_EQ(ReadFileBytes(install_ + "/Resource/skin.dat"), std::string("skin"));
    struct stat status;
    ASSERT_EQ(stat((install_ + "/plugins").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
  }

  // Must stay the first member: members are initialised in the order of their declaration, and the
  // paths below are made from it.
  TempFolder folder_ = TempFolder::CreateOrDie();
  std::string key_file_ = folder_.Path("maker.key");
  std::string from_ = folder_.Path("release");
  std::string install_ = folder_.Path("install");
  std::string package_ = folder_.Path("update.zip");
  std::string public_hex_;
  PackagePublicKey public_key_{};
};

TEST_F(PelmoPackageTest, KeyFileIsPrivateAndNeverReplaced) {
  EXPECT_EQ(ModeOf(key_file_), 0600u);
  std::string before = *ReadFileBytes(key_file_);
  // The file holds the secret seed, written in the same hexadecimal form as the public key, so
  // this search would find the public key if keygen had stored the wrong one.
  EXPECT_EQ(before.find(public_hex_), std::string::npos);
  // WriteSecretKey opens with O_EXCL, so a second keygen on the same path fails and the first key
  // stays as it was.
  EXPECT_EQ(Tool({"keygen", key_file_}).status, 1);
  EXPECT_EQ(ReadFileBytes(key_file_), before);
}

TEST_F(PelmoPackageTest, BuildKeepsModesAndTimesAndVerifies) {
  MakeRelease();
  ASSERT_EQ(Tool({"build", "--key", key_file_, "--from", from_, "--out", package_, "--version",
                  "2.0.0.0"})
                .status,
            0);
  EXPECT_EQ(Tool({"verify", "--public-key", public_hex_, package_}).status, 0);
  // The same package under a foreign key: the signature check fails before any entry is inspected.
  EXPECT_EQ(Tool({"verify", "--public-key", TestKey().public_hex, package_}).status, 1);
  ExpectReleaseInstalled();
  struct stat status;
  ASSERT_EQ(stat((install_ + "/Resource/skin.dat").c_str(), &status), 0);
  // The modification time that MakeRelease set has to come back to the second.
  EXPECT_EQ(status.st_mtime, 1600000000);
}

TEST_F(PelmoPackageTest, VerifyPrintsTheSignedVersion) {
  MakeRelease();
  // The version is signed as numbers, not as text: "3.01.0.-7" becomes 3, 1, 0 and -7, and is
  // printed as 3.1.0.-7.
  ASSERT_EQ(Tool({"build", "--key", key_file_, "--from", from_, "--out", package_, "--version",
                  "3.01.0.-7"})
                .status,
            0);
  RunResult verify = Tool({"verify", "--public-key", public_hex_, package_});
  EXPECT_EQ(verify.status, 0);
  // Compares the whole output: verify prints its findings to the same stream, so this also shows
  // that the installer would change nothing in the release.
  EXPECT_EQ(verify.output, package_ + ": signature valid, version 3.1.0.-7\n");
  // Signing a signed package again replaces the version it carries; afterwards verify reports the
  // new one alone.
  ASSERT_EQ(Tool({"sign", "--key", key_file_, "--version", "3.2.0.0", package_}).status, 0);
  EXPECT_EQ(Tool({"verify", "--public-key", public_hex_, package_}).output,
            package_ + ": signature valid, version 3.2.0.0\n");
}

// More entries than the end record's 16-bit counts hold: the package carries a ZIP64 end
// record, so every reader sees all of it.
TEST_F(PelmoPackageTest, BuildOfMoreThan65535EntriesIsReadWhole) {
  // Sixteen bits would keep only 464 of 66000 (66000 - 65536). The files lie directly in from_, so
  // there are no folder entries and the entry count equals the file count.
  constexpr int kFiles = 66000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = from_ + "/f" + std::to_string(i);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    // Empty files are enough, as only their number matters. Each is closed at once, or the loop
    // would run out of descriptors.
    close(fd);
  }
  ASSERT_EQ(Tool({"build", "--key", key_file_, "--from", from_, "--out", package_, "--version",
                  "2.0.0.0"})
                .status,
            0);
  PackageReader reader;
  ASSERT_TRUE(reader.Open(package_)) << reader.open_error();
  PackageEntry count;
  // Index -1 asks for the package as a whole; the number of entries comes back in the index field.
  ASSERT_TRUE(reader.DescribeEntry(-1, &count));
  EXPECT_EQ(count.index, kFiles);
  // A second opinion from a reader that shares no code with the updater, taken only where unzip is
  // installed. The last line of its listing holds the total.
  if (access("/usr/bin/unzip", X_OK) == 0) {
    RunResult listing = RunProgram({"/bin/sh", "-c", "unzip -l \"$0\" | tail -n 1", package_});
    EXPECT_NE(listing.output.find(std::to_string(kFiles) + " files"), std::string::npos)
        << listing.output;
  }
  EXPECT_EQ(Tool({"verify", "--public-key", public_hex_, package_}).status, 0);
}

// Links that stay inside the folder are packed and installed as links, so that the
// installation folder itself can be packed; one that leaves it makes no package.
TEST_F(PelmoPackageTest, BuildPacksLinksThatStayInside) {
  MakeRelease();
  ASSERT_EQ(mkdir((from_ + "/lib").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(from_ + "/lib/libvetrin.so.1.0.0", "library"));
  ASSERT_EQ(symlink("libvetrin.so.1.0.0", (from_ + "/lib/libvetrin.so.1").c_str()), 0);
  ASSERT_EQ(symlink("libvetrin.so.1", (from_ + "/lib/libvetrin.so").c_str()), 0);
  // Seen from Resource, the target leads to lib/libvetrin.so, still inside the folder;
  // "../../outside" below climbs one level further and leaves it.
  ASSERT_EQ(symlink("../lib/libvetrin.so", (from_ + "/Resource/vetrin").c_str()), 0);
  ASSERT_EQ(Tool({"build", "--key", key_file_, "--from", from_, "--out", package_, "--version",
                  "2.0.0.0"})
                .status,
            0);
  ExpectReleaseInstalled();
  const auto tree = SnapshotTree(install_);
  // The snapshot shows the text of each link, so a link installed as a copy of its file, or with a
  // rewritten target, would differ.
  EXPECT_EQ(tree.at("lib/libvetrin.so"), "link libvetrin.so.1");
  EXPECT_EQ(tree.at("lib/libvetrin.so.1"), "link libvetrin.so.1.0.0");
  EXPECT_EQ(tree.at("Resource/vetrin"), "link ../lib/libvetrin.so");
  // Reading follows three links in a row down to libvetrin.so.1.0.0.
  EXPECT_EQ(ReadFileBytes(install_ + "/Resource/vetrin"), std::string("library"));

  // The package of the first build has to go, or the check below could not tell that a refused
  // build leaves none.
  unlink(package_.c_str());
  for (const char* target : {"/etc/passwd", "../../outside"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(symlink(target, (from_ + "/Resource/leaves").c_str()), 0);
    EXPECT_EQ(Tool({"build", "--key", key_file_, "--from", from_, "--out", package_, "--version",
                    "2.0.0.0"})
                  .status,
              1);
    EXPECT_FALSE(FileExists(package_));
    // Removed so that the next target can be linked under the same name.
    unlink((from_ + "/Resource/leaves").c_str());
  }
}

// Written to a file, and streamed to standard output (sizes then follow each entry's data).
TEST_F(PelmoPackageTest, PackagesOfInfoZipAreSignedAfterwards) {
  MakeRelease();
  for (const char* command : {"zip -q -r \"$0\" .", "zip -q -r - . | cat > \"$0\""}) {
    SCOPED_TRACE(command);
    // zip updates an archive that it finds under the given name, so each round has to start
    // without one.
    unlink(package_.c_str());
    // The shell sees the package path as $0, which spares quoting it in the script. Running in
    // from_ makes the entry names relative to the release.
    ASSERT_EQ(RunProgram({"/bin/sh", "-c", command, package_}, from_).status, 0);
    EXPECT_EQ(Tool({"verify", "--public-key", public_hex_, package_}).status, 1);
    EXPECT_FALSE(InstallPackage(package_, install_, public_key_, {}, nullptr));
    ASSERT_EQ(Tool({"sign", "--key", key_file_, "--version", "2.0.0.0", package_}).status, 0);
    EXPECT_EQ(Tool({"verify", "--public-key", public_hex_, package_}).status, 0);
    // The second round installs over the files of the first, the read-only licence.txt among them.
    ExpectReleaseInstalled();
  }
}

TEST_F(PelmoPackageTest, PackagesOfPythonZipfileAreSignedAfterwards) {
  MakeRelease();
  // Folders are written along with files, so the empty plugins folder gets its entry. dos.txt
  // claims to come from DOS (system 0), and its attributes 0x21 include the read-only bit 0x01.
  const std::string script = R"(
import os, sys, zipfile
source, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as archive:
    for folder, folders, files in os.walk(source):
        for name in sorted(folders + files):
            path = os.path.join(folder, name)
            archive.write(path, os.path.relpath(path, source))
    dos = zipfile.ZipInfo('dos.txt', (2020, 5, 17, 8, 30, 0))
    dos.create_system = 0
    dos.external_attr = 0x21
    archive.writestr(dos, 'read-only from a DOS host')
)";
  ASSERT_EQ(RunProgram({PELMO_PYTHON3, "-c", script, from_, package_}).status, 0);
  ASSERT_EQ(Tool({"sign", "--key", key_file_, "--version", "2.0.0.0", package_}).status, 0);
  ExpectReleaseInstalled();
  EXPECT_EQ(ReadFileBytes(install_ + "/dos.txt"), std::string("read-only from a DOS host"));
  // The entry carries no Unix mode, so 0444 can only come from the DOS read-only bit.
  EXPECT_EQ(ModeOf(install_ + "/dos.txt"), 0444u);
}

// The maker learns what the installer would refuse or change, entry by entry, from verify and
// from sign, which signs nothing that would not install.
TEST_F(PelmoPackageTest, VerifyAndSignReportWhatTheInstallerWouldRefuseOrChange) {
  ZipFixtureEntry bad_crc = ZipFile("lib/libpelmo.so", "library");
  bad_crc.stored_crc = 7;
  ZipFixtureEntry deflate64 = ZipFile("lib/libpelmo.so", "library");
  deflate64.method = 9;
  ZipFixtureEntry too_short = ZipFile("lib/libpelmo.so", "library");
  // "library" has seven bytes, but the entry announces three.
  too_short.stored_size = 3;
  // 0120777 marks a symbolic link, and the content of such an entry is its target.
  ZipFixtureEntry link = ZipFile("lib/outside", "/etc/passwd", 0120777);
  // The literal is split because a hexadecimal escape takes every hex digit that follows: in
  // "\x7fELF" it would swallow the E.
  ZipFixtureEntry program_without_mode = ZipFile("Pelmo",
                                                 "\x7f"
                                                 "ELF binary");
  // Made by system 0, so the external attributes hold no Unix mode, and the content alone shows
  // that this is a program.
  program_without_mode.made_by = 0 << 8 | 20;
  program_without_mode.external_attributes = 0x20;
  std::string miscounted = BuildZip({ZipFile("a", "1"), ZipFile("b", "2")});
  // Without a comment the end record is the last 22 bytes. Bytes 8 and 10 are the low bytes of its
  // two entry counts, so both now say 1 while the directory lists 2.
  miscounted[miscounted.size() - 22 + 8] = miscounted[miscounted.size() - 22 + 10] = 1;
  // The field installs decides the expected status of both commands, and report is a part of the
  // output that has to appear. Entries are numbered from 0, so "entry 1" is the second one.
  const struct {
    const char* what;
    std::string archive;
    bool installs;
    const char* report;
  } kCases[] = {
      {"a name twice", BuildZip({ZipFile("Pelmo", "a", 0755), ZipFile("Pelmo", "b", 0755)}), false,
       "entry 1 (Pelmo): refused: a second entry named Pelmo"},
      {"Deflate64", BuildZip({ZipFile("Pelmo", "a", 0755), deflate64}), false,
       "entry 1 (lib/libpelmo.so): refused: compression method Deflate64 (9) cannot be decoded"},
      {"CRC-32", BuildZip({bad_crc}), false, "entry 0 (lib/libpelmo.so): refused: checksum"},
      {"size", BuildZip({too_short}), false, "entry 0 (lib/libpelmo.so): refused: size mismatch"},
      {"entry count", miscounted, false,
       "refused: the central directory holds 2 entries where the end record announces 1"},
      {"reserved name", BuildZip({ZipFile("update.tmp", "x")}), false,
       "entry 0 (update.tmp): refused: its name is one the updater keeps for itself"},
      {"link", BuildZip({link}), false,
       "entry 0 (lib/outside): refused: a symbolic link to /etc/passwd, which leaves the "
       "installation folder"},
      {"world-writable program", BuildZip({ZipFile("Pelmo", "a", 0777)}), true,
       "entry 0 (Pelmo): changed: mode 0777 installed as 0755"},
      {"program without a Unix mode", BuildZip({program_without_mode}), true,
       "entry 0 (Pelmo): changed: a program stored without a Unix mode: installed 0644"},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    // The fixture signs any archive, including those that the tool's sign command refuses, so
    // verify gets past the signature and reaches the inspection.
    ASSERT_TRUE(WriteSignedPackage(package_, test_case.archive));
    // The fixture key is not the tool's: verify against the fixture's public key.
    RunResult verify = Tool({"verify", "--public-key", TestKey().public_hex, package_});
    EXPECT_EQ(verify.status, test_case.installs ? 0 : 1);
    EXPECT_NE(verify.output.find(test_case.report), std::string::npos) << verify.output;

    // The bare archive replaces the signed one, so that sign starts from known bytes and the
    // comparison below is exact.
    ASSERT_TRUE(WriteFileBytes(package_, test_case.archive));
    // sign reports to standard error, which RunProgram does not capture, so the shell merges it
    // into standard output.
    RunResult sign = RunProgram({"/bin/sh", "-c",
                                 "\"$0\" sign --key \"$1\" --version 2.0.0.0 "
                                 "\"$2\" 2>&1",
                                 PELMO_PACKAGE_TOOL, key_file_, package_});
    EXPECT_EQ(sign.status, test_case.installs ? 0 : 1);
    EXPECT_NE(sign.output.find(test_case.report), std::string::npos) << sign.output;
    if (!test_case.installs) {
      // The inspection comes before the signing, so a refused package keeps every byte it had.
      EXPECT_EQ(ReadFileBytes(package_), test_case.archive);
    }
  }
}

TEST_F(PelmoPackageTest, UsageMistakesAndBadInput) {
  // Mistakes found in the arguments alone. package_ does not exist yet, so a command that went on
  // to open it would end with 1 instead of 2.
  const std::vector<std::vector<std::string>> kUsage = {
      {},
      {"unknown"},
      {"keygen"},
      {"build", "--key", key_file_},
      {"sign", package_},
      {"verify", package_},
      {"verify", "--public-key"},
      // Every option is required, none may be misspelt or given twice, and the version is
      // four numbers.
      {"build", "--key", key_file_, "--from", from_, "--out", package_},
      {"build", "--key", key_file_, "--from", from_, "--out", package_, "--versoin", "2.0.0.0"},
      {"build", "--key", key_file_, "--from", from_, "--out", package_, "--version", "2.0",
       "--compress", "9"},
      {"sign", "--key", key_file_, package_},
      {"sign", "--key", key_file_, "--version", "2.0.0.0", "--version", "3.0.0.0", package_},
      {"sign", "--key", key_file_, "--version", "2.0", package_},
      {"sign", "--key", key_file_, "--version", "2.0.0.x", package_},
      {"sign", "--key", key_file_, "--version", "99999999999.0.0.0", package_},
      {"verify", "--public-key", public_hex_, "--verbose", "1", package_},
  };
  for (const auto& arguments : kUsage) {
    RunResult run = Tool(arguments);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(arguments);
  }
  EXPECT_FALSE(FileExists(package_));
  // From here on the arguments are well formed and their content is bad, which gives status 1: a
  // package that is no ZIP, a public key that is too short, and a key file without the expected
  // prefix.
  ASSERT_TRUE(WriteFileBytes(package_, "not a zip"));
  EXPECT_EQ(Tool({"sign", "--key", key_file_, "--version", "2.0.0.0", package_}).status, 1);
  EXPECT_EQ(Tool({"verify", "--public-key", "abc", package_}).status, 1);
  EXPECT_EQ(Tool({"sign", "--key", package_, "--version", "2.0.0.0", package_}).status, 1);
}

}  // namespace
