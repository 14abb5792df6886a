// SPDX-License-Identifier: Apache-2.0
#include "answer_lines.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Lines go up to kMaxLineBytes and each fill takes what has arrived, up to the room left:
// large enough for several TLS records or socket reads per fill.
constexpr size_t kLineReaderBytes = 256 * 1024;
static_assert(kLineReaderBytes > 2 * (kMaxLineBytes + 1), "a whole line and a read fit");

}  // namespace

bool ParseInt32(const std::string& text, int32_t* value) {
  size_t position = 0;
  bool negative = false;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    negative = text[position] == '-';
    ++position;
  }
  if (position == text.size()) return false;
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t magnitude = 0;
  for (; position < text.size(); ++position) {
    const char c = text[position];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return false;
  }
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

LineStatus ReadLine(std::istream& in, std::string& buffer, std::string_view* line) {
  *line = std::string_view();
  if (!in.good()) return LineStatus::kEnd;
  if (buffer.size() < kMaxLineBytes + 1) buffer.resize(kMaxLineBytes + 1);
  // Stores at most kMaxLineBytes bytes; fails when the line feed does not follow them.
  in.getline(buffer.data(), static_cast<std::streamsize>(kMaxLineBytes + 1));
  const size_t count = static_cast<size_t>(in.gcount());
  if (in.eof() || in.bad()) {
    *line = std::string_view(buffer.data(), count);
    return LineStatus::kEnd;
  }
  if (in.fail()) return LineStatus::kTooLong;
  *line = std::string_view(buffer.data(), count - 1);  // without the line feed
  return LineStatus::kLine;
}

size_t StreamBufferSource::ReadSome(char* buffer, size_t size) {
  if (size == 0) return 0;
  std::streamsize at_hand = source_->in_avail();
  if (at_hand > 0) {
    return static_cast<size_t>(
        source_->sgetn(buffer, std::min<std::streamsize>(at_hand, static_cast<std::streamsize>(size))));
  }
  if (at_hand < 0) return 0;
  // Nothing at hand: one byte makes the buffer read its source once, then take what came.
  if (source_->sgetn(buffer, 1) != 1) return 0;
  at_hand = std::min<std::streamsize>(std::max<std::streamsize>(source_->in_avail(), 0),
                                      static_cast<std::streamsize>(size - 1));
  return 1 + static_cast<size_t>(at_hand > 0 ? source_->sgetn(buffer + 1, at_hand) : 0);
}

LineReader::LineReader(ByteSource& source)
    : source_(source), buffer_(new char[kLineReaderBytes]) {}

bool LineReader::Fill() {
  if (ended_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const size_t got = source_.ReadSome(buffer_.get() + end_, kLineReaderBytes - end_);
  if (got == 0) {
    ended_ = true;
    return false;
  }
  end_ += got;
  taken_ += static_cast<int64_t>(got);
  return true;
}

LineStatus LineReader::Next(std::string_view* line) {
  *line = std::string_view();
  size_t searched = 0;  // bytes after begin_ known to hold no line feed
  while (true) {
    const char* const start = buffer_.get() + begin_;
    const size_t held = end_ - begin_;
    const void* found = searched < held ? std::memchr(start + searched, '\n', held - searched)
                                        : nullptr;
    if (found != nullptr) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(found) - start);
      if (length > kMaxLineBytes) break;
      *line = std::string_view(start, length);
      begin_ += length + 1;
      return LineStatus::kLine;
    }
    if (held > kMaxLineBytes) break;
    searched = held;
    if (!Fill()) {
      *line = std::string_view(buffer_.get() + begin_, end_ - begin_);
      begin_ = end_;
      return LineStatus::kEnd;
    }
  }
  // Like a stream's getline that stored kMaxLineBytes bytes and found no line feed: the input
  // counts as failed from here on.
  ended_ = true;
  begin_ = end_;
  return LineStatus::kTooLong;
}

size_t LineReader::Read(char* out, size_t size) {
  size_t done = std::min(size, end_ - begin_);
  std::memcpy(out, buffer_.get() + begin_, done);
  begin_ += done;
  while (done < size && !ended_) {
    const size_t got = source_.ReadSome(out + done, size - done);
    if (got == 0) {
      ended_ = true;
      break;
    }
    done += got;
    taken_ += static_cast<int64_t>(got);
  }
  return done;
}
