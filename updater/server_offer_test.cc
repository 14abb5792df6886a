// SPDX-License-Identifier: Apache-2.0
#include "server_offer.h"

#include <openssl/sha.h>

#include <chrono>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "profile.h"
#include "temp_folder.h"
#include "version.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::FileExists;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// Checks signed offers from both sides: text made in the test and read by ReadSignedOffer, and
// files written by the real publish tool run as a child process. ServerOfferTest holds a temporary
// folder and one good offer, which the tests alter line by line. PublishTest adds a key file and a
// signed package to the same fixture. Offers made here use the fixed times below and pass their
// own "now", while the publish tests compare with the real clock.
constexpr int64_t kSigned = 1800000000;
constexpr int64_t kExpires = kSigned + 7 * 86400;

// One valid offer with a value in every field. The info text holds a semicolon and quotes,
// characters an INI reader could treat specially, so the round trip covers them.
SignedOffer FixtureOffer() {
  SignedOffer offer;
  offer.version_text = "2.0.0.0";
  offer.package_url = "https://update.pelmo.example/pelmo-2.0.0.0.zip";
  offer.info = "Fixes; and \"more\"";
  // The largest value is 31 * 7 = 217, so all 32 bytes differ and a swapped or lost byte would
  // show.
  for (size_t i = 0; i < offer.sha256.size(); ++i) offer.sha256[i] = static_cast<uint8_t>(i * 7);
  offer.size = 123456789;
  offer.signed_time = kSigned;
  offer.expires_time = kExpires;
  return offer;
}

// The first line of text that begins with prefix, replaced by replacement (or removed).
std::string ReplaceLine(std::string text, const std::string& prefix,
                        const std::string& replacement) {
  // The newline in front ties the match to the start of a line, and the + 1 steps over it. The
  // prefix must therefore belong to a line that is present and is not the first of the text.
  size_t start = text.find("\n" + prefix) + 1;
  size_t end = text.find('\n', start) + 1;
  text.replace(start, end - start, replacement.empty() ? "" : replacement + "\n");
  return text;
}

// The whole "Signature=..." line without its line break, in the form ReplaceLine takes as a
// replacement.
std::string SignatureLine(const std::string& text) {
  size_t start = text.find("\nSignature=") + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Members are initialised in the order they are declared, so folder_ has to stay above path_,
// which is built from it.
class ServerOfferTest : public ::testing::Test {
 protected:
  // Overwrites the file at path_ with text before each read, so several cases can share one
  // fixture.
  bool Read(const std::string& text, int64_t now, int64_t not_before, SignedOffer* offer,
            std::string* error) {
    EXPECT_TRUE(WriteFileBytes(path_, text));
    return ReadSignedOffer(path_, TestKey().public_key, now, not_before, offer, error);
  }

  TempFolder folder_ = TempFolder::CreateOrDie();
  const std::string path_ = folder_.Path("UpdateConfig.cfg");
  const std::string good_ = SignedServerVersionFileText(FixtureOffer(), TestKey().seed);
};

TEST_F(ServerOfferTest, ASignedOfferReadsBackWholeAndOlderReadersSeeTheirKeys) {
  SignedOffer read;
  std::string error;
  // Both time limits are met at their edge: the offer is read in the second it was signed, and
  // not_before equals its signing time.
  ASSERT_TRUE(Read(good_, kSigned, kSigned, &read, &error)) << error;
  // Comparing the signing texts compares all seven signed values at once.
  EXPECT_EQ(OfferSigningText(read), OfferSigningText(FixtureOffer()));

  Version version;
  std::string url, info;
  // The same file goes through the reader that knows only the first three keys; the added keys
  // must not disturb it.
  ReadServerVersionFile(path_, &version, &url, &info);
  EXPECT_EQ(version, (Version{2, 0, 0, 0}));
  EXPECT_EQ(url, FixtureOffer().package_url);
  EXPECT_EQ(info, FixtureOffer().info);
}

// What an attacker on the network can serve: each is refused, with a reason for the log.
TEST_F(ServerOfferTest, RefusesWhatTheMakerDidNotSignOrNoLongerCounts) {
  // A second offer with a genuine signature of the same key, used to show that a signature counts
  // only for its own offer.
  SignedOffer other_offer = FixtureOffer();
  other_offer.version_text = "2.1.0.0";
  const std::string other = SignedServerVersionFileText(other_offer, TestKey().seed);
  struct Case {
    const char* name;
    std::string text;
    int64_t now;
    int64_t not_before;
    const char* reason;
  };
  // Each case changes one thing and expects the reason that belongs to it. The later expiry is
  // read at kExpires + 1, a time the forged line would allow, so only the signature can refuse it.
  // The expired case uses exactly kExpires, and the replay case sets not_before one second after
  // the signing time.
  const Case cases[] = {
      {"unsigned", ReplaceLine(good_, "Signature=", ""), kSigned, 0, "not signed"},
      {"a version not signed", ReplaceLine(good_, "Vesion=", "Vesion=2.2.0.0"), kSigned, 0,
       "does not match"},
      {"another package URL", ReplaceLine(good_, "Url=", "Url=http://evil.example/p.zip"),
       kSigned, 0, "does not match"},
      {"another size", ReplaceLine(good_, "Size=", "Size=123456790"), kSigned, 0,
       "does not match"},
      {"another digest", ReplaceLine(good_, "Sha256=", "Sha256=" + std::string(64, 'a')),
       kSigned, 0, "does not match"},
      {"a later expiry", ReplaceLine(good_, "Expires=", "Expires=9999999999"), kExpires + 1, 0,
       "does not match"},
      {"another offer's signature", ReplaceLine(good_, "Signature=", SignatureLine(other)),
       kSigned, 0, "does not match"},
      {"a signature that is no hex", ReplaceLine(good_, "Signature=", "Signature=zz"), kSigned, 0,
       "does not match"},
      {"signed with another key", SignedServerVersionFileText(FixtureOffer(), OtherKey().seed),
       kSigned, 0, "does not match"},
      {"frozen past its expiry", good_, kExpires, 0, "expired"},
      {"an older offer replayed", good_, kSigned, kSigned + 1, "replayed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedOffer read;
    std::string error;
    EXPECT_FALSE(Read(c.text, c.now, c.not_before, &read, &error));
    // Matching the reason proves that the intended check refused the offer, not an earlier one.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // The same offer again, and one from the future, count.
  SignedOffer read;
  std::string error;
  // One second before the expiry is the last moment that passes.
  EXPECT_TRUE(Read(good_, kExpires - 1, kSigned, &read, &error)) << error;
  // Here the reader's clock is an hour behind the signing time; a signing time ahead of now is no
  // ground for refusal.
  EXPECT_TRUE(Read(good_, kSigned - 3600, 0, &read, &error)) << error;
}

TEST_F(ServerOfferTest, TheAcceptedTimeOnlyMovesForward) {
  const std::string config = folder_.Path("Update.cfg");
  ASSERT_TRUE(WriteFileBytes(config, "[Update]\nUrl=x\nVesion=1.0.0.1\n"));
  // The file has no OfferSigned key yet, which reads as 0.
  EXPECT_EQ(ReadAcceptedOfferTime(config), 0);
  EXPECT_TRUE(KeepAcceptedOfferTime(config, kSigned));
  // An earlier time reports success but must leave the later one in place.
  EXPECT_TRUE(KeepAcceptedOfferTime(config, kSigned - 1));
  EXPECT_EQ(ReadAcceptedOfferTime(config), kSigned);
  // The whole file is compared, so the new key must come last and the other settings must stay
  // byte for byte.
  EXPECT_EQ(ReadFileBytes(config).value_or(""),
            "[Update]\nUrl=x\nVesion=1.0.0.1\nOfferSigned=" + std::to_string(kSigned) + "\n");
  // A value that is no time counts as none.
  ASSERT_TRUE(WriteProfileText("Update", kAcceptedOfferSignedKey, "-5", config));
  EXPECT_EQ(ReadAcceptedOfferTime(config), 0);
}

// `pelmo-package publish`, the maker's side: the offer it writes is the one PelmoUpdate takes,
// and it refuses to write one PelmoUpdate would refuse or read differently.
class PublishTest : public ServerOfferTest {
 protected:
  void SetUp() override {
    // The key file is a fixed label followed by the seed, written with the formatter that also
    // serves public keys.
    ASSERT_TRUE(WriteFileBytes(key_file_, "PelmoPackageSecretKey/1 " +
                                              FormatPackagePublicKey(TestKey().seed) + "\n"));
    ASSERT_TRUE(WriteSignedPackage(package_, BuildZip({ZipFile("Pelmo", "browser")})));
  }

  /// Runs publish with the options given after the key and package; its exit status.
  int Publish(const std::vector<std::string>& options) {
    // The tool is run as a user would run it, with each argument passed separately, so quotes and
    // line breaks in the options arrive unchanged.
    std::vector<std::string> argv = {PELMO_PACKAGE_TOOL, "publish", "--key", key_file_,
                                     "--package", package_};
    argv.insert(argv.end(), options.begin(), options.end());
    ChildProcess::Options child_options;
    child_options.capture_stdout = true;
    std::string error;
    auto child = ChildProcess::Start(argv, child_options, &error);
    EXPECT_TRUE(child) << error;
    // -1 is no status the tests expect, so a child that fails to start or to finish in time fails
    // the comparison.
    if (!child) return -1;
    // The output is drained before the wait; a child with a full pipe could otherwise never exit.
    child->ReadAll(std::chrono::seconds(60));
    return child->Wait(std::chrono::seconds(60)).value_or(-1);
  }

  const std::string key_file_ = folder_.Path("maker.key");
  const std::string package_ = folder_.Path("update.zip");
};

TEST_F(PublishTest, WritesTheOfferPelmoUpdateTakes) {
  // Taken before the run, so the signing time must lie between this and the clock read afterwards.
  const int64_t before = std::time(nullptr);
  ASSERT_EQ(Publish({"--version", "2.0.0.0", "--url", "https://u.example/p.zip", "--info",
                     "Fixes", "--expires", "3", "--out", path_}),
            0);
  SignedOffer offer;
  std::string error;
  ASSERT_TRUE(ReadSignedOffer(path_, TestKey().public_key, std::time(nullptr), 0, &offer, &error))
      << error;
  const std::string package = *ReadFileBytes(package_);
  std::array<uint8_t, 32> digest;
  // The digest is computed here from the package on disk, to be compared with the one in the
  // offer.
  SHA256(reinterpret_cast<const unsigned char*>(package.data()), package.size(), digest.data());
  EXPECT_EQ(offer.version_text, "2.0.0.0");
  EXPECT_EQ(offer.package_url, "https://u.example/p.zip");
  EXPECT_EQ(offer.info, "Fixes");
  EXPECT_EQ(offer.size, package.size());
  EXPECT_EQ(offer.sha256, digest);
  EXPECT_GE(offer.signed_time, before);
  EXPECT_LE(offer.signed_time, std::time(nullptr));
  // The option counts days: 3 gives 259200 seconds.
  EXPECT_EQ(offer.expires_time - offer.signed_time, 3 * 86400);

  // Without --expires an offer counts for a week.
  ASSERT_EQ(Publish({"--version", "2.0.0.0", "--url", "u", "--out", path_}), 0);
  // The path is the same as before, so this also shows that publish replaces an earlier offer.
  ASSERT_TRUE(ReadSignedOffer(path_, TestKey().public_key, std::time(nullptr), 0, &offer, &error))
      << error;
  EXPECT_EQ(offer.expires_time - offer.signed_time, 7 * 86400);
}

TEST_F(PublishTest, RefusesAnOfferPelmoUpdateWouldRefuseOrMisread) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int status;
  };
  // Status 1 stands for an offer that was understood but refused, 2 for a command line that is
  // incomplete, unknown or has a version of the wrong form.
  const Case cases[] = {
      {"a version the package is not signed as", {"--version", "2.1.0.0", "--url", "u"}, 1},
      {"a URL too long to read back", {"--version", "2.0.0.0", "--url", std::string(300, 'u')}, 1},
      {"a URL in quotes", {"--version", "2.0.0.0", "--url", "\"u\""}, 1},
      {"a text with a line break", {"--version", "2.0.0.0", "--url", "u", "--info", "a\nb"}, 1},
      {"no expiry", {"--version", "2.0.0.0", "--url", "u", "--expires", "0"}, 1},
      {"an expiry that is no number", {"--version", "2.0.0.0", "--url", "u", "--expires", "2d"}, 1},
      {"no URL", {"--version", "2.0.0.0"}, 2},
      {"an unknown option", {"--version", "2.0.0.0", "--url", "u", "--expire", "3"}, 2},
      {"a version that is not four numbers", {"--version", "2.0", "--url", "u"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--out", path_});
    EXPECT_EQ(Publish(options), c.status);
    // The folder starts without this file, so its absence shows that the refused run wrote
    // nothing.
    EXPECT_FALSE(FileExists(path_));
  }
  // A refusal leaves an earlier offer as it was.
  ASSERT_TRUE(WriteFileBytes(path_, "earlier offer"));
  EXPECT_EQ(Publish({"--version", "2.0.0.0", "--url", "\"u\"", "--out", path_}), 1);
  EXPECT_EQ(ReadFileBytes(path_).value_or(""), "earlier offer");
  // The earlier offer has to go, or the last check for a missing file could not hold.
  EXPECT_EQ(unlink(path_.c_str()), 0);
  // A package of another key is not offered either.
  ASSERT_TRUE(WriteSignedPackage(package_, BuildZip({ZipFile("Pelmo", "x")}), OtherKey()));
  // The package now carries OtherKey's signature while the key file still holds TestKey's seed.
  EXPECT_EQ(Publish({"--version", "2.0.0.0", "--url", "u", "--out", path_}), 1);
  EXPECT_FALSE(FileExists(path_));
}

}  // namespace
