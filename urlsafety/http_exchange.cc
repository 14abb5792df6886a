// SPDX-License-Identifier: Apache-2.0
#include "http_exchange.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale>
#include <streambuf>
#include <vector>

#include <boost/regex.hpp>

#include "answer_lines.h"
#include "service_connection.h"
#include "update_parser.h"

namespace {

// Largest piece of a chunk read at once: memory grows only with bytes that really arrived.
constexpr size_t kChunkPieceSize = 64 * 1024;

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

/// The service's connection as a LineReader's source: each read takes what has arrived (over
/// TLS, one record).
class ConnectionSource : public ByteSource {
 public:
  explicit ConnectionSource(ServiceConnection& connection) : connection_(connection) {}
  size_t ReadSome(char* buffer, size_t size) override {
    return connection_.ReadSome(buffer, size);
  }

 private:
  ServiceConnection& connection_;
};

/// The body of a chunked answer, taken out of its chunks as the reader asks for it: memory stays
/// at one piece of a chunk and one line, whatever the peer announces or sends. The body ends
/// with its last chunk (size 0), or early: for a negative chunk size, a size or line break line
/// longer than kMaxLineBytes, and a connection that ends before the last chunk. A body that
/// ended early is not the whole answer, and a cut list must not be stored as the new version.
class ChunkedReader : public std::streambuf {
 public:
  ChunkedReader(LineReader& response, const std::ctype<char>& ctype)
      : response_(response), ctype_(ctype), piece_(kChunkPieceSize) {}

  /// Whether the body has ended with its last chunk.
  bool complete() const { return state_ == State::kComplete; }

 protected:
  int_type underflow() override {
    while (remaining_ == 0) {
      if (state_ != State::kReading || !NextChunk()) return traits_type::eof();
    }
    const std::streamsize wanted =
        static_cast<std::streamsize>(std::min<long>(remaining_, kChunkPieceSize));
    if (response_.Read(piece_.data(), static_cast<size_t>(wanted)) <
        static_cast<size_t>(wanted)) {
      state_ = State::kCut;
      return traits_type::eof();
    }
    remaining_ -= wanted;
    setg(piece_.data(), piece_.data(), piece_.data() + wanted);
    return traits_type::to_int_type(piece_[0]);
  }

 private:
  enum class State { kReading, kComplete, kCut };

  /// Reads the line break that closes the chunk before (its content does not matter) and the
  /// size line of the next chunk. False when the body has ended, complete or not.
  bool NextChunk() {
    std::string_view line;
    if (!firstChunk_ && response_.Next(&line) == LineStatus::kTooLong) return End(State::kCut);
    firstChunk_ = false;
    if (response_.ended()) return End(State::kCut);
    const LineStatus status = response_.Next(&line);
    if (status == LineStatus::kTooLong) return End(State::kCut);
    const std::string size_text(TrimSpace(line, ctype_));
    if (size_text.empty() && status == LineStatus::kEnd) return End(State::kCut);
    // Like a chunk-size line read by strtol: an extension after ";" ends the digits.
    const long size = std::strtol(size_text.c_str(), nullptr, 16);
    if (size == 0) return End(State::kComplete);
    if (size < 0) return End(State::kCut);
    remaining_ = size;
    return true;
  }

  bool End(State state) {
    state_ = state;
    return false;
  }

  LineReader& response_;
  const std::ctype<char>& ctype_;
  std::vector<char> piece_;
  long remaining_ = 0;
  bool firstChunk_ = true;
  State state_ = State::kReading;
};

}  // namespace

std::string UpdateRequestTarget(const HashData2& record, const std::string& api_key) {
  std::string target = "/safebrowsing/update?client=api&apikey=";
  target += api_key;
  target += "&version=";
  target += record.name;
  target += ':';
  target += std::to_string(record.majorVersion);
  target += ':';
  target += std::to_string(record.minorVersion);
  return target;
}

std::string UpdateRequest(const HashData2& record, const ServiceAddress& address,
                          const std::string& api_key) {
  std::string request = "GET ";
  request += UpdateRequestTarget(record, api_key);
  request += " HTTP/1.1\r\nHost: ";
  request += HostHeaderValue(address);
  request += "\r\n\r\n";
  return request;
}

namespace {

/// ReadUpdateResponse over the answer's lines.
bool ReadAnswer(LineReader& response, HashData2& record, std::string* error) {
  static const boost::regex kStatusLine(R"(HTTP/\d\.\d (\d+) \S+)");
  auto fail = [error](std::string reason) {
    if (error != nullptr) *error = std::move(reason);
    return false;
  };
  // Held for as long as its facet is used: another thread may replace the global locale.
  const std::locale locale;
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  std::string_view line;
  if (response.Next(&line) == LineStatus::kTooLong)
    return fail("the status line is longer than 64 KiB");
  boost::cmatch status;
  if (!boost::regex_search(line.data(), line.data() + line.size(), status, kStatusLine))
    return fail(line.empty() ? "no answer" : "the answer has no HTTP status line");
  if (status[1].str() != "200") return fail("the service answered HTTP status " + status[1].str());

  int32_t content_length = -1;
  bool chunked = false;
  while (true) {
    if (response.Next(&line) != LineStatus::kLine)
      return fail("the answer's headers were cut short or a header is longer than 64 KiB");
    const std::string_view header = TrimSpace(line, ctype);
    if (header.empty()) break;
    constexpr std::string_view kContentLength = "Content-Length: ";
    constexpr std::string_view kTransferEncoding = "Transfer-Encoding: ";
    if (StartsWithIgnoringCase(header, kContentLength) &&
        !ParseInt32(std::string(header.substr(kContentLength.size())), &content_length)) {
      return fail("the answer's Content-Length is not a number");
    }
    if (StartsWithIgnoringCase(header, kTransferEncoding) &&
        header.substr(kTransferEncoding.size()) == "chunked") {
      chunked = true;
    }
  }

  std::string body_error;
  if (chunked) {
    ChunkedReader reader(response, ctype);
    StreamBufferSource source(&reader);
    LineReader body(source);
    const bool parsed = ParseUpdateResponse(body, record, &body_error);
    // The answer counts only once its last chunk has arrived.
    if (parsed) std::istream(&reader).ignore(std::numeric_limits<std::streamsize>::max());
    if (!parsed && !reader.complete()) return fail("the chunked answer was cut short");
    if (!parsed) return fail(body_error);
    return reader.complete() || fail("the chunked answer was cut short");
  }
  // The length does not bound the read: the parser stops at an empty line or the end.
  if (content_length == 0) return fail("the answer has an empty body");
  const int64_t body_start = response.consumed();
  if (!ParseUpdateResponse(response, record, &body_error)) return fail(body_error);
  // A body that ends, without its closing empty line, before the announced length was cut in
  // transfer: a cut list must not be stored as the new version.
  return content_length < 0 || !response.ended() ||
         response.taken() - body_start >= content_length ||
         fail("the answer was cut short before its Content-Length");
}

}  // namespace

bool ReadUpdateResponse(std::istream& response, HashData2& record, std::string* error) {
  StreamBufferSource source(response.rdbuf());
  LineReader lines(source);
  return ReadAnswer(lines, record, error);
}

bool ExchangeUpdate(HashData2& record, const ServiceAddress& address, const std::string& api_key,
                    std::string* error, const ExchangeOptions& options) {
  std::optional<ServiceConnection::Clock::time_point> deadline;
  if (options.timeout) deadline = ServiceConnection::Clock::now() + *options.timeout;
  ServiceConnection connection(deadline);
  std::string reason;
  const auto fail = [&](const std::string& why) {
    if (error == nullptr) return false;
    *error = why;
    if (connection.timed_out()) {
      const auto milliseconds = options.timeout->count();
      *error = "the exchange with " + address.host + " (" + address.service +
               ") did not finish within " +
               (milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " seconds"
                                         : std::to_string(milliseconds) + " ms") +
               ": " + why;
    }
    return false;
  };
  if (!connection.Open(address, options.ca_file, &reason)) return fail(reason);
  if (!connection.Send(UpdateRequest(record, address, api_key), &reason)) return fail(reason);
  ConnectionSource source(connection);
  LineReader response(source);
  const bool accepted = ReadAnswer(response, record, &reason);
  // An answer that the deadline cut short may look whole to a reader that ends at the stream's
  // end; it is never taken.
  if (connection.timed_out()) return fail(accepted ? "the answer was cut short" : reason);
  if (accepted) return true;
  return fail("the answer of " + address.host + " (" + address.service + ") was refused: " +
              reason);
}
