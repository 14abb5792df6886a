// SPDX-License-Identifier: Apache-2.0
#include "package_signature.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "scoped_environment.h"
#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// Checks that version and key text parses strictly, and that a signed package verifies only while
// its bytes, version and key are unchanged. The fixture signs a small archive and keeps both the
// plain and the signed bytes. Tests cut, alter or recombine those bytes, write the result over the
// same package path and verify it from disk. The helper below runs each such check and also
// compares the result with the error text.
bool Verify(const std::string& path, const FixtureKey& key = TestKey(),
            Version* version = nullptr) {
  std::string error;
  Version signed_version{};
  bool valid = VerifyPackageSignatureFile(path, key.public_key, &signed_version, &error);
  // Holds the contract both ways: success leaves the error empty, and a refusal must give a
  // reason.
  EXPECT_EQ(valid, error.empty()) << error;
  // Copied on failure too, so a caller may rely on the version only when the result is true.
  if (version != nullptr) *version = signed_version;
  return valid;
}

TEST(PackageVersionTest, ReadsExactlyFourNumbers) {
  EXPECT_EQ(ParsePackageVersion("2.0.0.0"), (Version{2, 0, 0, 0}));
  // Leading zeros are accepted ("002" reads as 2), and the last two numbers are the exact ends of
  // the signed 32-bit range.
  EXPECT_EQ(ParsePackageVersion("-1.002.2147483647.-2147483648"),
            (Version{-1, 2, INT32_MAX, INT32_MIN}));
  // 2147483648 is one past the largest value, and "2.0.0.-" has a sign without digits.
  for (const char* text :
       {"", "2", "2.0.0", "2.0.0.0.0", "2.0.0.0 ", " 2.0.0.0", "2..0.0", "+2.0.0.0", "2.0.0.x",
        "2147483648.0.0.0", "99999999999.0.0.0", "2.0.0.-", "2.0.0.0\n"}) {
    EXPECT_FALSE(ParsePackageVersion(text)) << "'" << text << "'";
  }
}

TEST(PackagePublicKeyTest, ParsesExactlySixtyFourHexCharacters) {
  const std::string valid(64, 'a');
  EXPECT_TRUE(ParsePackagePublicKey(valid));
  EXPECT_TRUE(ParsePackagePublicKey(std::string(32, 'F') + std::string(32, '0')));
  // The last three texts are 64 characters long, so only the check of the characters themselves
  // can refuse them.
  for (const std::string& text :
       {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
        std::string(63, 'a') + " ", " " + std::string(63, 'a')}) {
    EXPECT_FALSE(ParsePackagePublicKey(text)) << "'" << text << "'";
  }
  auto key = ParsePackagePublicKey("00ff" + std::string(60, '1'));
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 0x00);
  EXPECT_EQ((*key)[1], 0xff);
  EXPECT_EQ(FormatPackagePublicKey(*key), "00ff" + std::string(60, '1'));
}

TEST(PackagePublicKeyTest, EnvironmentOverridesTheBuildSetting) {
  pelmo_testing::ScopedEnvironment restore("PELMO_PACKAGE_PUBLIC_KEY");
  setenv("PELMO_PACKAGE_PUBLIC_KEY", TestKey().public_hex.c_str(), 1);
  auto key = MakerPackagePublicKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, TestKey().public_key);
  // A value that is set but malformed must give no key; falling back to the build setting would
  // hide the mistake.
  setenv("PELMO_PACKAGE_PUBLIC_KEY", "not a key", 1);
  EXPECT_FALSE(MakerPackagePublicKey());
}

class PackageSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = BuildZip({ZipFile("a.txt", "alpha"), ZipFile("b/c.txt", std::string(3000, 'c'))});
    ASSERT_TRUE(WriteSignedPackage(package_, archive_));
    auto signed_bytes = ReadFileBytes(package_);
    ASSERT_TRUE(signed_bytes);
    signed_ = *signed_bytes;
  }

  // Must stay declared before package_, whose initializer calls folder_.Path; members are
  // initialized in declaration order.
  TempFolder folder_ = TempFolder::CreateOrDie();
  std::string package_ = folder_.Path("update.zip");
  std::string archive_;
  std::string signed_;
};

TEST_F(PackageSignatureTest, SignatureAndVersionAreTheWholeArchiveComment) {
  const std::string signed_text = std::string(kPackageSignaturePrefix) + "2.0.0.0 ";
  const size_t comment_size = signed_text.size() + kPackageSignatureHexSize;
  ASSERT_EQ(signed_.size(), archive_.size() + comment_size);
  // The last two bytes of an archive without a comment are its comment length, the only archive
  // bytes that signing changes.
  EXPECT_EQ(signed_.compare(0, archive_.size() - 2, archive_, 0, archive_.size() - 2), 0);
  // The length is little-endian, so this is its low byte, 160. Without the cast, a signed char
  // would read as -96 and never match.
  EXPECT_EQ(static_cast<uint8_t>(signed_[archive_.size() - 2]), comment_size & 0xff);
  EXPECT_EQ(signed_.compare(archive_.size(), signed_text.size(), signed_text), 0);
  Version version{};
  EXPECT_TRUE(Verify(package_, TestKey(), &version));
  EXPECT_EQ(version, kFixtureVersion);
}

// The version is signed: changing it, or bringing back the earlier form that signed no
// version, fails.
TEST_F(PackageSignatureTest, TheVersionCannotBeChanged) {
  const std::string prefix = kPackageSignaturePrefix;
  const size_t version_at = signed_.find(prefix + "2.0.0.0 ") + prefix.size();
  std::string raised = signed_;
  // One digit replaces another, so the comment length stays right and only the signature can give
  // the change away.
  raised[version_at] = '9';
  ASSERT_TRUE(WriteFileBytes(package_, raised));
  EXPECT_FALSE(Verify(package_));

  // The earlier form: the same archive signed over its prefix alone, without a version.
  std::string old_form = archive_;
  const std::string old_prefix = "PelmoPackageSignature/1 ";
  // 24 + 128 = 152 fits the low byte of the comment length; the high byte is already zero.
  old_form[old_form.size() - 2] = static_cast<char>(old_prefix.size() + kPackageSignatureHexSize);
  old_form += old_prefix + signed_.substr(signed_.size() - kPackageSignatureHexSize);
  ASSERT_TRUE(WriteFileBytes(package_, old_form));
  std::string error;
  Version version{};
  EXPECT_FALSE(VerifyPackageSignatureFile(package_, TestKey().public_key, &version, &error));
  // A bad signature would also return false, so the text shows that the form itself was recognized
  // and refused.
  EXPECT_NE(error.find("old form"), std::string::npos) << error;

  ASSERT_TRUE(WriteSignedPackage(package_, archive_, TestKey(), {1, -2, 3, 2147483647}));
  EXPECT_TRUE(Verify(package_, TestKey(), &version));
  EXPECT_EQ(version, (Version{1, -2, 3, 2147483647}));
}

TEST_F(PackageSignatureTest, AnyChangeOrOtherKeyFails) {
  EXPECT_FALSE(Verify(package_, OtherKey()));
  const size_t hex_start = signed_.size() - kPackageSignatureHexSize;
  // Each case differs from the signed package in one way. "prefix" overwrites the space just
  // before the signature, and "signature" swaps one valid hex digit for another, so the text still
  // parses.
  const struct {
    const char* what;
    std::string bytes;
  } kCases[] = {
      {"unsigned", archive_},
      {"first byte", std::string(1, static_cast<char>(signed_[0] ^ 1)) + signed_.substr(1)},
      {"data byte",
       signed_.substr(0, 40) + static_cast<char>(signed_[40] ^ 0x20) + signed_.substr(41)},
      {"prefix", signed_.substr(0, hex_start - 1) + "!" + signed_.substr(hex_start)},
      {"signature", signed_.substr(0, hex_start) + (signed_[hex_start] == '0' ? "1" : "0") +
                        signed_.substr(hex_start + 1)},
      {"appended byte", signed_ + "x"},
      {"cut last byte", signed_.substr(0, signed_.size() - 1)},
      {"empty file", ""},
      {"error page", "<html>502 Bad Gateway</html>"},
  };
  for (const auto& test_case : kCases) {
    ASSERT_TRUE(WriteFileBytes(package_, test_case.bytes));
    EXPECT_FALSE(Verify(package_)) << test_case.what;
  }
  EXPECT_FALSE(Verify(folder_.Path("missing.zip")));
}

TEST_F(PackageSignatureTest, SigningReplacesAnEarlierCommentOrSignature) {
  ASSERT_TRUE(WriteFileBytes(package_, BuildZip({ZipFile("x", "y")}, "released by hand")));
  std::string error;
  ASSERT_TRUE(SignPackageFile(package_, OtherKey().seed, kFixtureVersion, &error)) << error;
  EXPECT_TRUE(Verify(package_, OtherKey()));
  // Signing again with a second key must drop the first signature, so the first key no longer
  // verifies.
  ASSERT_TRUE(SignPackageFile(package_, TestKey().seed, kFixtureVersion, &error)) << error;
  EXPECT_TRUE(Verify(package_));
  EXPECT_FALSE(Verify(package_, OtherKey()));
  EXPECT_EQ(ReadFileBytes(package_)->find("released by hand"), std::string::npos);

  // Without a ZIP end record there is no place for the comment, so signing must fail with a
  // reason.
  ASSERT_TRUE(WriteFileBytes(package_, "not an archive at all"));
  EXPECT_FALSE(SignPackageFile(package_, TestKey().seed, kFixtureVersion, &error));
  EXPECT_FALSE(error.empty());
}

TEST(PackageKeyTest, PublicKeyFollowsFromTheSeed) {
  PackageSecretSeed seed;
  PackagePublicKey public_key;
  ASSERT_TRUE(GeneratePackageKey(&seed, &public_key));
  EXPECT_EQ(PackagePublicKeyOf(seed), public_key);
  // A generator that returned the fixed test key would pass the check above but fail here.
  EXPECT_NE(public_key, TestKey().public_key);
}

}  // namespace
