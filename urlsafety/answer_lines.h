// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

// The lines of a list service's answer, read the same way in its HTTP status line, headers and
// chunk sizes and in the body that updates a list: each line is bounded, and numbers are taken
// only in the one form the service writes.

/// Longest line of an update answer, without its line feed.
constexpr size_t kMaxLineBytes = 64 * 1024;

enum class LineStatus {
  kLine,     ///< a line and its line feed were read
  kEnd,      ///< the input ended (or failed) before a line feed; *line holds what came
  kTooLong,  ///< more than kMaxLineBytes bytes before the line feed; the stream has failed
};

/// Reads one line, up to a line feed that is consumed but not kept, through `buffer` (which it
/// may grow to kMaxLineBytes + 1 bytes; *line views into it until the next call).
LineStatus ReadLine(std::istream& in, std::string& buffer, std::string_view* line);

/// Where a LineReader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads up to `size` bytes, as many as have arrived, waiting for at least one; 0 at the end
  /// (or after an error).
  virtual size_t ReadSome(char* buffer, size_t size) = 0;
};

/// The bytes of a stream buffer: what it holds at hand, or one read of its source when it holds
/// nothing, so that a reader never waits for more than the peer has sent.
class StreamBufferSource : public ByteSource {
 public:
  explicit StreamBufferSource(std::streambuf* source) : source_(source) {}
  size_t ReadSome(char* buffer, size_t size) override;

 private:
  std::streambuf* source_;
};

/// Reads lines as ReadLine does, through a large buffer of its own that it fills with as much
/// as its source has at hand: each line is a view into that buffer, found with one memchr and
/// never copied, so reading a list of millions of lines costs about one copy of its bytes.
/// Reads ahead of the line it returns (never waiting for more than has arrived).
class LineReader {
 public:
  explicit LineReader(ByteSource& source);

  /// The next line, as ReadLine gives it: kLine (without its line feed), kEnd (the input ended
  /// before a line feed; *line holds what came, and every later call gives kEnd and nothing) or
  /// kTooLong (more than kMaxLineBytes bytes before the line feed; later calls give kEnd).
  /// *line is valid until the next call.
  LineStatus Next(std::string_view* line);
  /// Reads `size` bytes: what the buffer holds first, then from the source, waiting until they
  /// have all arrived. Returns fewer only when the input ends (or has ended) first.
  size_t Read(char* out, size_t size);
  /// Whether the input has ended (or a line was too long): nothing more will be read.
  bool ended() const { return ended_; }
  /// Bytes taken from the source so far, those read ahead included.
  int64_t taken() const { return taken_; }
  /// Bytes handed out so far (lines with their line feeds, and Read's bytes).
  int64_t consumed() const { return taken_ - static_cast<int64_t>(end_ - begin_); }

 private:
  /// Moves what is left to the front of the buffer and reads more after it; false at the end.
  bool Fill();

  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;  ///< first byte not handed out
  size_t end_ = 0;    ///< end of the bytes read
  int64_t taken_ = 0;
  bool ended_ = false;
};

/// Text to signed 32-bit integer: an optional sign, then one or more decimal digits and
/// nothing else. Returns false, leaving *value alone, for anything else or out of range.
bool ParseInt32(const std::string& text, int32_t* value);
