// SPDX-License-Identifier: Apache-2.0
#include "md5.h"

#include <cstring>
#include <string_view>

// The round functions of RFC 1321 in forms with fewer operations after x, the newest value:
// F = (x & y) | (~x & z) and G = (x & z) | (y & ~z), whose two terms share no bit. Macros, so
// that the same text serves one message in scalars and several in vector lanes.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) (((y) & ~(z)) + ((x) & (z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// The 64 steps: STEP(f, a, b, c, d, x, s, t) adds f(b, c, d), message word x and constant t to
// a, rotates it left by s and adds b.
#define MD5_ROUNDS(STEP)                          \
  STEP(MD5_F, a, b, c, d, x[0], 7, 0xd76aa478);   \
  STEP(MD5_F, d, a, b, c, x[1], 12, 0xe8c7b756);  \
  STEP(MD5_F, c, d, a, b, x[2], 17, 0x242070db);  \
  STEP(MD5_F, b, c, d, a, x[3], 22, 0xc1bdceee);  \
  STEP(MD5_F, a, b, c, d, x[4], 7, 0xf57c0faf);   \
  STEP(MD5_F, d, a, b, c, x[5], 12, 0x4787c62a);  \
  STEP(MD5_F, c, d, a, b, x[6], 17, 0xa8304613);  \
  STEP(MD5_F, b, c, d, a, x[7], 22, 0xfd469501);  \
  STEP(MD5_F, a, b, c, d, x[8], 7, 0x698098d8);   \
  STEP(MD5_F, d, a, b, c, x[9], 12, 0x8b44f7af);  \
  STEP(MD5_F, c, d, a, b, x[10], 17, 0xffff5bb1); \
  STEP(MD5_F, b, c, d, a, x[11], 22, 0x895cd7be); \
  STEP(MD5_F, a, b, c, d, x[12], 7, 0x6b901122);  \
  STEP(MD5_F, d, a, b, c, x[13], 12, 0xfd987193); \
  STEP(MD5_F, c, d, a, b, x[14], 17, 0xa679438e); \
  STEP(MD5_F, b, c, d, a, x[15], 22, 0x49b40821); \
  STEP(MD5_G, a, b, c, d, x[1], 5, 0xf61e2562);   \
  STEP(MD5_G, d, a, b, c, x[6], 9, 0xc040b340);   \
  STEP(MD5_G, c, d, a, b, x[11], 14, 0x265e5a51); \
  STEP(MD5_G, b, c, d, a, x[0], 20, 0xe9b6c7aa);  \
  STEP(MD5_G, a, b, c, d, x[5], 5, 0xd62f105d);   \
  STEP(MD5_G, d, a, b, c, x[10], 9, 0x02441453);  \
  STEP(MD5_G, c, d, a, b, x[15], 14, 0xd8a1e681); \
  STEP(MD5_G, b, c, d, a, x[4], 20, 0xe7d3fbc8);  \
  STEP(MD5_G, a, b, c, d, x[9], 5, 0x21e1cde6);   \
  STEP(MD5_G, d, a, b, c, x[14], 9, 0xc33707d6);  \
  STEP(MD5_G, c, d, a, b, x[3], 14, 0xf4d50d87);  \
  STEP(MD5_G, b, c, d, a, x[8], 20, 0x455a14ed);  \
  STEP(MD5_G, a, b, c, d, x[13], 5, 0xa9e3e905);  \
  STEP(MD5_G, d, a, b, c, x[2], 9, 0xfcefa3f8);   \
  STEP(MD5_G, c, d, a, b, x[7], 14, 0x676f02d9);  \
  STEP(MD5_G, b, c, d, a, x[12], 20, 0x8d2a4c8a); \
  STEP(MD5_H, a, b, c, d, x[5], 4, 0xfffa3942);   \
  STEP(MD5_H, d, a, b, c, x[8], 11, 0x8771f681);  \
  STEP(MD5_H, c, d, a, b, x[11], 16, 0x6d9d6122); \
  STEP(MD5_H, b, c, d, a, x[14], 23, 0xfde5380c); \
  STEP(MD5_H, a, b, c, d, x[1], 4, 0xa4beea44);   \
  STEP(MD5_H, d, a, b, c, x[4], 11, 0x4bdecfa9);  \
  STEP(MD5_H, c, d, a, b, x[7], 16, 0xf6bb4b60);  \
  STEP(MD5_H, b, c, d, a, x[10], 23, 0xbebfbc70); \
  STEP(MD5_H, a, b, c, d, x[13], 4, 0x289b7ec6);  \
  STEP(MD5_H, d, a, b, c, x[0], 11, 0xeaa127fa);  \
  STEP(MD5_H, c, d, a, b, x[3], 16, 0xd4ef3085);  \
  STEP(MD5_H, b, c, d, a, x[6], 23, 0x04881d05);  \
  STEP(MD5_H, a, b, c, d, x[9], 4, 0xd9d4d039);   \
  STEP(MD5_H, d, a, b, c, x[12], 11, 0xe6db99e5); \
  STEP(MD5_H, c, d, a, b, x[15], 16, 0x1fa27cf8); \
  STEP(MD5_H, b, c, d, a, x[2], 23, 0xc4ac5665);  \
  STEP(MD5_I, a, b, c, d, x[0], 6, 0xf4292244);   \
  STEP(MD5_I, d, a, b, c, x[7], 10, 0x432aff97);  \
  STEP(MD5_I, c, d, a, b, x[14], 15, 0xab9423a7); \
  STEP(MD5_I, b, c, d, a, x[5], 21, 0xfc93a039);  \
  STEP(MD5_I, a, b, c, d, x[12], 6, 0x655b59c3);  \
  STEP(MD5_I, d, a, b, c, x[3], 10, 0x8f0ccc92);  \
  STEP(MD5_I, c, d, a, b, x[10], 15, 0xffeff47d); \
  STEP(MD5_I, b, c, d, a, x[1], 21, 0x85845dd1);  \
  STEP(MD5_I, a, b, c, d, x[8], 6, 0x6fa87e4f);   \
  STEP(MD5_I, d, a, b, c, x[15], 10, 0xfe2ce6e0); \
  STEP(MD5_I, c, d, a, b, x[6], 15, 0xa3014314);  \
  STEP(MD5_I, b, c, d, a, x[13], 21, 0x4e0811a1); \
  STEP(MD5_I, a, b, c, d, x[4], 6, 0xf7537e82);   \
  STEP(MD5_I, d, a, b, c, x[11], 10, 0xbd3af235); \
  STEP(MD5_I, c, d, a, b, x[2], 15, 0x2ad7d2bb);  \
  STEP(MD5_I, b, c, d, a, x[9], 21, 0xeb86d391);

namespace {

inline uint32_t RotateLeft(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadLittleEndian(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void StoreLittleEndian(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

constexpr uint32_t kInitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

}  // namespace

md5::md5() : buffer_(), digest_() {
  Reset();
}

void md5::Reset() {
  std::memcpy(state_, kInitialState, sizeof state_);
  count_[0] = count_[1] = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

void md5::Compress(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLittleEndian(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

#define SCALAR_STEP(f, a, b, c, d, x, s, t) \
  a += (x) + (t) + f(b, c, d);              \
  a = RotateLeft(a, s) + b
  MD5_ROUNDS(SCALAR_STEP)
#undef SCALAR_STEP

  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void md5::compute(const void* data, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t bits = (uint64_t{count_[1]} << 32 | count_[0]) + uint64_t{length} * 8;
  count_[0] = static_cast<uint32_t>(bits);
  count_[1] = static_cast<uint32_t>(bits >> 32);

  uint32_t whole = length & ~uint32_t{63};
  for (uint32_t offset = 0; offset < whole; offset += 64) Compress(bytes + offset);

  uint8_t block[64] = {};
  uint32_t rest = length - whole;
  if (rest > 0) std::memcpy(block, bytes + whole, rest);
  block[rest] = 0x80;
  if (rest >= 56) {
    Compress(block);
    std::memset(block, 0, sizeof block);
  }
  StoreLittleEndian(count_[0], block + 56);
  StoreLittleEndian(count_[1], block + 60);
  Compress(block);

  for (int i = 0; i < 4; ++i) StoreLittleEndian(state_[i], digest_ + 4 * i);
  Reset();
}

void md5::WriteText(char out[32]) const {
  WriteText(digest_, out);
}

void md5::WriteText(const uint8_t digest[16], char out[32]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
}

std::string md5::text() const {
  std::string result(32, '\0');
  WriteText(result.data());
  return result;
}

std::ostream& operator<<(std::ostream& out, const md5& digest) {
  char text[32];
  digest.WriteText(text);
  return out.write(text, sizeof text);
}

// Several messages side by side: each lane of the vector form digests one message, block by
// block; a lane that finishes its message takes the next one waiting.
// GCC's target pragmas and vector extensions; other compilers (clang for the fuzzers) build the
// scalar form alone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MD5_HAS_LANES 1
#include <immintrin.h>

namespace {

namespace sse2 {
constexpr int kLanes = 4;
typedef uint32_t Vec __attribute__((vector_size(16)));

/// Four blocks' words, transposed four by four.
inline void LoadWords(const uint8_t* const blocks[kLanes], Vec x[16]) {
  for (int i = 0; i < 16; i += 4) {
    __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[0] + 4 * i));
    __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[1] + 4 * i));
    __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[2] + 4 * i));
    __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[3] + 4 * i));
    __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
    __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
    x[i] = reinterpret_cast<Vec>(_mm_unpacklo_epi64(t0, t2));
    x[i + 1] = reinterpret_cast<Vec>(_mm_unpackhi_epi64(t0, t2));
    x[i + 2] = reinterpret_cast<Vec>(_mm_unpacklo_epi64(t1, t3));
    x[i + 3] = reinterpret_cast<Vec>(_mm_unpackhi_epi64(t1, t3));
  }
}

#include "md5_lanes.inc"
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
constexpr int kLanes = 8;
typedef uint32_t Vec __attribute__((vector_size(32)));

#include "md5_lanes_avx2_load.inc"
// The kernel uses LoadWords, so it comes after it.
#include "md5_lanes.inc"
}  // namespace avx2
#pragma GCC pop_options

// AVX2 code with the AVX-512 instructions for 256-bit vectors: rotations and the round
// functions become one instruction each.
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")
namespace avx512vl {
constexpr int kLanes = 8;
typedef uint32_t Vec __attribute__((vector_size(32)));
#include "md5_lanes_avx2_load.inc"
// The kernel uses LoadWords, so it comes after it.
#include "md5_lanes.inc"
}  // namespace avx512vl
#pragma GCC pop_options

/// One message in a lane: its whole blocks are read in place, the last one or two (with the
/// padding and the length) from tail.
struct LaneMessage {
  const uint8_t* data = nullptr;
  uint32_t whole_blocks = 0;
  uint32_t blocks = 0;  // in all, with the tail
  uint32_t done = 0;
  size_t index = 0;  // which message of the batch
  alignas(16) uint8_t tail[128];

  void Start(std::string_view message, size_t i) {
    const uint32_t length = static_cast<uint32_t>(message.size());
    data = reinterpret_cast<const uint8_t*>(message.data());
    whole_blocks = length / 64;
    const uint32_t rest = length % 64;
    const uint32_t tail_blocks = rest < 56 ? 1 : 2;
    blocks = whole_blocks + tail_blocks;
    done = 0;
    index = i;
    std::memset(tail, 0, 64 * tail_blocks);
    if (rest > 0) std::memcpy(tail, data + 64 * whole_blocks, rest);
    tail[rest] = 0x80;
    // The length in bits, little-endian like this CPU, ends the last block.
    const uint64_t bits = uint64_t{length} * 8;
    std::memcpy(tail + 64 * tail_blocks - 8, &bits, 8);
  }

  const uint8_t* NextBlock() const {
    return done < whole_blocks ? data + 64 * done : tail + 64 * (done - whole_blocks);
  }
};

/// Digests the messages in kLanes lanes that Compress runs side by side.
template <int kLanes, void (*Compress)(uint32_t[4][kLanes], const uint8_t* const[kLanes])>
void DigestInLanes(const std::string_view* messages, size_t count, uint8_t (*digests)[16]) {
  static const uint8_t kIdleBlock[64] = {};
  LaneMessage lanes[kLanes];
  alignas(64) uint32_t state[4][kLanes];
  size_t next = 0;
  int busy = 0;  // lanes with a message
  auto take = [&](int lane) {
    if (next == count) {
      lanes[lane].data = nullptr;
      return;
    }
    ++busy;
    lanes[lane].Start(messages[next], next);
    ++next;
    for (int w = 0; w < 4; ++w) state[w][lane] = kInitialState[w];
  };
  for (int lane = 0; lane < kLanes; ++lane) take(lane);
  const uint8_t* blocks[kLanes];
  while (busy > 0) {
    for (int lane = 0; lane < kLanes; ++lane)
      blocks[lane] = lanes[lane].data ? lanes[lane].NextBlock() : kIdleBlock;
    Compress(state, blocks);
    for (int lane = 0; lane < kLanes; ++lane) {
      LaneMessage& m = lanes[lane];
      if (!m.data || ++m.done < m.blocks) continue;
      for (int w = 0; w < 4; ++w) std::memcpy(digests[m.index] + 4 * w, &state[w][lane], 4);
      --busy;
      take(lane);
    }
  }
}

}  // namespace
#endif

bool md5::Supported(Lanes lanes) {
  switch (lanes) {
    case Lanes::kAuto:
    case Lanes::kScalar:
      return true;
#ifdef MD5_HAS_LANES
    case Lanes::kSse2:
      return true;
    case Lanes::kAvx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case Lanes::kAvx512Vl:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl");
#endif
    default:
      return false;
  }
}

md5::Lanes md5::Widest() {
  static const Lanes widest = Supported(Lanes::kAvx512Vl) ? Lanes::kAvx512Vl
                              : Supported(Lanes::kAvx2)   ? Lanes::kAvx2
                              : Supported(Lanes::kSse2)   ? Lanes::kSse2
                                                          : Lanes::kScalar;
  return widest;
}

void md5::ComputeBatch(const std::string_view* messages, size_t count, uint8_t (*digests)[16],
                       Lanes lanes) {
  if (lanes == Lanes::kAuto || !Supported(lanes)) lanes = Widest();
#ifdef MD5_HAS_LANES
  // A single message gains nothing from lanes that would stay idle. Each step of a group waits
  // on the one before, so the 256-bit forms run three independent groups (24 messages) side by
  // side to keep the vector units busy: a URL's 35 expressions take two passes instead of three.
  // SSE2's 16 registers hold two groups without spilling.
  if (count > 1 && lanes == Lanes::kAvx512Vl)
    return DigestInLanes<3 * avx512vl::kLanes, avx512vl::CompressLanes<3>>(messages, count,
                                                                           digests);
  if (count > 1 && lanes == Lanes::kAvx2)
    return DigestInLanes<3 * avx2::kLanes, avx2::CompressLanes<3>>(messages, count, digests);
  if (count > 1 && lanes == Lanes::kSse2)
    return DigestInLanes<2 * sse2::kLanes, sse2::CompressLanes<2>>(messages, count, digests);
#endif
  md5 digest;
  for (size_t i = 0; i < count; ++i) {
    digest.compute(messages[i].data(), static_cast<uint32_t>(messages[i].size()));
    std::memcpy(digests[i], digest.digest(), 16);
  }
}
