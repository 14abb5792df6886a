// SPDX-License-Identifier: Apache-2.0
#include "md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string Digest(const std::string& message) {
  md5 digest;
  digest.compute(message.data(), static_cast<uint32_t>(message.size()));
  return digest.text();
}

// Bytes (i * 7 + 3) mod 256: covers every byte value, including those above 127.
std::string Pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
  return bytes;
}

TEST(Md5Test, Rfc1321Suite) {
  const struct {
    const char* message;
    const char* text;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Digest(c.message), c.text) << '"' << c.message << '"';
}

// Lengths around the padding boundaries: 56 to 63 remaining bytes need a second final block.
TEST(Md5Test, BlockAndPaddingBoundaries) {
  const struct {
    size_t length;
    const char* text;
  } cases[] = {
      {0, "d41d8cd98f00b204e9800998ecf8427e"},    {1, "8666683506aacd900bbd5a74ac4edf68"},
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"},   {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {63, "a62f6d59e837867693f042f5b8f5a236"},   {64, "7160b8fb5e9e4023d549c3971fbaeead"},
      {65, "70bd662e7aefbda85a0f7244167b7897"},   {119, "e84905d4214f4d1ca56c2cdcc152b143"},
      {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},  {128, "10b2da1a82f16d99a81a7203fe9f02cb"},
      {1000, "10046f077f2082ac19676b8079f1cb1a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Digest(Pattern(c.length)), c.text) << c.length << " bytes";
}

TEST(Md5Test, ObjectIsReusableAndTextFormIsStable) {
  md5 reused;
  const std::string first = Pattern(120), second = "abc";
  reused.compute(first.data(), static_cast<uint32_t>(first.size()));
  const std::string first_text = reused.text();
  reused.compute(second.data(), static_cast<uint32_t>(second.size()));
  EXPECT_EQ(first_text, Digest(first));
  EXPECT_EQ(reused.text(), Digest(second));

  // The stream form equals text(): 32 lowercase digits, leading zeros kept ("0cc1..." below).
  md5 digest;
  digest.compute("a", 1);
  std::ostringstream out;
  out << digest;
  EXPECT_EQ(out.str(), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(digest.digest()[0], 0x0c);
}

// Every form the CPU runs (the scalar one always) against compute(), on random messages of
// every length from 0 to 200 bytes in one batch, so that lanes hold messages of different block
// counts side by side and take new ones as they finish; also on batches smaller than a lane
// set, and on one of each length alone.
TEST(Md5Test, BatchEqualsComputeInEveryForm) {
  std::mt19937 random(14);
  std::vector<std::string> messages;
  for (size_t length = 0; length <= 200; ++length) {
    std::string message(length, '\0');
    for (char& byte : message) byte = static_cast<char>(random());
    messages.push_back(message);
  }
  std::shuffle(messages.begin(), messages.end(), random);
  std::vector<std::string_view> views(messages.begin(), messages.end());
  std::vector<std::string> expected;
  for (const std::string& message : messages) {
    md5 digest;
    digest.compute(message.data(), static_cast<uint32_t>(message.size()));
    expected.push_back(digest.text());
  }

  ASSERT_TRUE(md5::Supported(md5::Lanes::kScalar));
  size_t forms_run = 0;
  for (md5::Lanes lanes : {md5::Lanes::kScalar, md5::Lanes::kSse2, md5::Lanes::kAvx2,
                           md5::Lanes::kAvx512Vl, md5::Lanes::kAuto}) {
    if (!md5::Supported(lanes)) continue;
    ++forms_run;
    for (size_t batch : {views.size(), size_t{1}, size_t{3}, size_t{9}}) {
      for (size_t start = 0; start < views.size(); start += batch) {
        const size_t count = std::min(batch, views.size() - start);
        std::vector<uint8_t> digests(16 * count, 0xee);
        md5::ComputeBatch(views.data() + start, count,
                          reinterpret_cast<uint8_t(*)[16]>(digests.data()), lanes);
        for (size_t i = 0; i < count; ++i) {
          char text[32];
          md5::WriteText(digests.data() + 16 * i, text);
          ASSERT_EQ(std::string(text, 32), expected[start + i])
              << views[start + i].size() << " bytes, "
              << " form " << static_cast<int>(lanes) << ", " << count << " in the batch";
        }
      }
    }
  }
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  // Every x86-64 CPU has SSE2, so a GCC build runs at least one vector form here.
  EXPECT_GE(forms_run, 3u);
#endif
  ::testing::Test::RecordProperty("widest_lanes", static_cast<int>(md5::Widest()));
}

}  // namespace
