#include "http_exchange.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <streambuf>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/regex.hpp>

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

/// An input buffer over a string that the caller keeps alive; reads without copying it.
class StringReader : public std::streambuf {
 public:
  explicit StringReader(std::string& text) {
    setg(text.data(), text.data(), text.data() + text.size());
  }
};

/// Reads through to another buffer, counting the bytes taken from it. Takes only what the
/// source has at hand, so it never waits for more than the reader asked for.
class CountingReader : public std::streambuf {
 public:
  explicit CountingReader(std::streambuf* source) : source_(source), buffer_(kChunkPieceSize) {}
  int64_t count() const { return count_; }

 protected:
  int_type underflow() override {
    if (traits_type::eq_int_type(source_->sgetc(), traits_type::eof())) return traits_type::eof();
    const std::streamsize at_hand = std::max<std::streamsize>(source_->in_avail(), 1);
    const std::streamsize got =
        source_->sgetn(buffer_.data(), std::min<std::streamsize>(at_hand, buffer_.size()));
    if (got <= 0) return traits_type::eof();
    count_ += got;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  std::streambuf* source_;
  std::vector<char> buffer_;
  int64_t count_ = 0;
};

/// Collects a chunked body into *body. Returns false for a negative chunk size, and for a body
/// that the connection cuts before its last chunk: what arrived is not the whole answer, and a
/// cut list must not be stored as the new version.
bool ReadChunkedBody(std::istream& response, const std::ctype<char>& ctype, std::string* body) {
  std::vector<char> piece(kChunkPieceSize);
  std::string line;
  while (true) {
    if (!response.good()) return false;
    std::getline(response, line);
    const std::string size_text(TrimSpace(line, ctype));
    if (size_text.empty() && response.eof()) return false;
    if (size_text == "0") return true;
    // Like a chunk-size line read by strtol: an extension after ";" ends the digits.
    long remaining = std::strtol(size_text.c_str(), nullptr, 16);
    if (remaining == 0) return true;
    if (remaining < 0) return false;
    while (remaining > 0) {
      const std::streamsize wanted =
          static_cast<std::streamsize>(std::min<long>(remaining, kChunkPieceSize));
      response.read(piece.data(), wanted);
      if (response.gcount() < wanted) return false;
      body->append(piece.data(), static_cast<size_t>(wanted));
      remaining -= wanted;
    }
    std::getline(response, line);  // the line break that closes the chunk
  }
}

}  // namespace

std::string UpdateRequest(const HashData2& record, const std::string& host,
                          const std::string& api_key) {
  std::string request = "GET ";
  request += UpdateRequestTarget(record, api_key);
  request += " HTTP/1.1\r\nHost: ";
  request += host.find(':') == std::string::npos ? host : "[" + host + "]";
  request += "\r\n\r\n";
  return request;
}

bool ReadUpdateResponse(std::istream& response, HashData2& record) {
  static const boost::regex kStatusLine(R"(HTTP/\d\.\d (\d+) \S+)");
  std::string line;
  std::getline(response, line);
  boost::smatch status;
  if (!boost::regex_search(line, status, kStatusLine) || status[1].str() != "200") return false;

  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  int32_t content_length = -1;
  bool chunked = false;
  while (true) {
    std::getline(response, line);
    if (response.eof() || response.fail()) return false;
    const std::string_view header = TrimSpace(line, ctype);
    if (header.empty()) break;
    constexpr std::string_view kContentLength = "Content-Length: ";
    constexpr std::string_view kTransferEncoding = "Transfer-Encoding: ";
    if (StartsWithIgnoringCase(header, kContentLength) &&
        !ParseInt32(std::string(header.substr(kContentLength.size())), &content_length)) {
      return false;
    }
    if (StartsWithIgnoringCase(header, kTransferEncoding) &&
        header.substr(kTransferEncoding.size()) == "chunked") {
      chunked = true;
    }
  }

  if (chunked) {
    std::string body;
    if (!ReadChunkedBody(response, ctype, &body)) return false;
    StringReader reader(body);
    std::istream body_stream(&reader);
    return ParseUpdateResponse(body_stream, record);
  }
  // The length does not bound the read: the parser stops at an empty line or the end.
  if (content_length == 0) return false;
  if (content_length < 0) return ParseUpdateResponse(response, record);
  // A body that ends, without its closing empty line, before the announced length was cut in
  // transfer: a cut list must not be stored as the new version.
  CountingReader counted(response.rdbuf());
  std::istream body(&counted);
  if (!ParseUpdateResponse(body, record)) return false;
  return !body.eof() || counted.count() >= content_length;
}

bool ExchangeUpdate(HashData2& record, const ServiceAddress& address, const std::string& api_key) {
  try {
    // Boost.Asio sends with MSG_NOSIGNAL on Linux, so a peer that has closed the connection
    // makes a write fail instead of raising SIGPIPE in the host.
    boost::asio::ip::tcp::iostream connection;
    connection.connect(address.host, address.service);
    if (!connection) return false;
    connection << UpdateRequest(record, address.host, api_key);
    connection.flush();
    return ReadUpdateResponse(connection, record);
  } catch (...) {
    return false;
  }
}

bool HashData2::FetchUpdate() {
  return ExchangeUpdate(*this, ServiceHost(), UpdateApiKey());
}
