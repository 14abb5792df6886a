// SPDX-License-Identifier: Apache-2.0
// The HTTP answer reader, twice for each input: from memory, and over a socket on 127.0.0.1
// from a server that sends the input and closes. Both readings must agree on the result and
// on the record; neither may crash, hang or hold more than a bounded amount of memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "http_exchange.h"

namespace {

int Listener(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  *port = ntohs(address.sin_port);
  return fd;
}

/// Takes one connection, reads the request up to its empty line, sends the answer, closes.
void ServeOnce(int listener, const std::string& answer) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string request;
  char buffer[512];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
}

HashData2 StartRecord() {
  HashData2 record;
  record.name = "goog-black-hash";
  record.minorVersion = 2;
  record.hashes.insert("0123456789abcdef0123456789abcdef");
  record.hashes.insert("old");
  return record;
}

bool SameRecord(const HashData2& a, const HashData2& b) {
  return a.majorVersion == b.majorVersion && a.minorVersion == b.minorVersion && a.name == b.name &&
         a.hashes == b.hashes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t port = 0;
  static const int listener = Listener(&port);
  const std::string answer(reinterpret_cast<const char*>(data), size);

  HashData2 in_memory = StartRecord();
  std::istringstream response(answer);
  bool memory_result = false;
  try {
    memory_result = ReadUpdateResponse(response, in_memory);
  } catch (const std::exception&) {
    std::abort();  // a stream over memory throws nothing, and the parser never throws
  }

  HashData2 over_socket = StartRecord();
  std::thread server(ServeOnce, listener, answer);
  const bool socket_result =
      ExchangeUpdate(over_socket, SplitServiceHost("127.0.0.1:" + std::to_string(port)), "key");
  server.join();

  if (memory_result != socket_result) std::abort();
  if (memory_result && !SameRecord(in_memory, over_socket)) std::abort();
  return 0;
}
