// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

/// MD5 (RFC 1321). The object owns no heap memory; compute() leaves it back in its initial
/// state, so one object can digest any number of messages one after another.
class md5 {
 public:
  md5();

  /// Digests exactly these bytes as one whole message and keeps the 16-byte result.
  void compute(const void* data, uint32_t length);

  const uint8_t* digest() const { return digest_; }
  /// The digest as 32 lowercase hex digits, byte 0 first.
  std::string text() const;
  /// Writes the 32 digits of text() to out.
  void WriteText(char out[32]) const;
  /// Writes the 32-digit text form of a 16-byte digest to out.
  static void WriteText(const uint8_t digest[16], char out[32]);

  /// The instructions a batch digests its messages with, side by side in vector lanes: kSse2
  /// 8 messages at once (two sets of 4 lanes), kAvx2 16, kAvx512Vl the same with AVX-512's
  /// rotations and three-input logic on 256-bit vectors. kScalar is the form compute() uses,
  /// one message after another; kAuto takes the widest form this CPU runs (checked at run time).
  enum class Lanes { kAuto, kScalar, kSse2, kAvx2, kAvx512Vl };
  /// Whether this CPU (and build) runs the form.
  static bool Supported(Lanes lanes);
  /// The widest supported form.
  static Lanes Widest();
  /// Digests each of count whole messages; digests[i] receives exactly what compute() keeps
  /// for messages[i]. A form the CPU lacks falls back to the widest one it has.
  static void ComputeBatch(const std::string_view* messages, size_t count, uint8_t (*digests)[16],
                           Lanes lanes = Lanes::kAuto);

 private:
  void Reset();
  void Compress(const uint8_t block[64]);

  uint32_t state_[4];
  uint32_t count_[2];  // bits taken in, low half first
  uint8_t buffer_[64];
  uint8_t digest_[16];
};

/// Writes the text form (32 lowercase hex digits) of the last digest.
std::ostream& operator<<(std::ostream& out, const md5& digest);
