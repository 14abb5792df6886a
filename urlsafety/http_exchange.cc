#include "http_exchange.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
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

/// Collects a chunked body into *body. Returns false for a negative chunk size.
bool ReadChunkedBody(std::istream& response, const std::ctype<char>& ctype, std::string* body) {
  std::vector<char> piece(kChunkPieceSize);
  std::string line;
  while (!response.eof()) {
    std::getline(response, line);
    const std::string size_text(TrimSpace(line, ctype));
    if (size_text == "0") break;
    // Like a chunk-size line read by strtol: an extension after ";" ends the digits.
    long remaining = std::strtol(size_text.c_str(), nullptr, 16);
    if (remaining == 0) break;
    if (remaining < 0) return false;
    bool ended = false;
    while (remaining > 0) {
      const std::streamsize wanted =
          static_cast<std::streamsize>(std::min<long>(remaining, kChunkPieceSize));
      response.read(piece.data(), wanted);
      body->append(piece.data(), static_cast<size_t>(response.gcount()));
      if (response.gcount() < wanted) {
        ended = true;
        break;
      }
      remaining -= wanted;
    }
    if (ended) break;
    std::getline(response, line);  // the line break that closes the chunk
  }
  return true;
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
  return ParseUpdateResponse(response, record);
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
  } catch (const std::exception&) {
    return false;
  } catch (...) {
    return false;
  }
}

bool HashData2::FetchUpdate() {
  return ExchangeUpdate(*this, ServiceHost(), UpdateApiKey());
}
