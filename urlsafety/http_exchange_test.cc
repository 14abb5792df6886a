// SPDX-License-Identifier: Apache-2.0
#include "http_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"

namespace {

// Copies each text, since a view that ForEach passes belongs to the set. The tests compare the
// result with whole vectors, so they also depend on the order in which ForEach visits the texts.
std::vector<std::string> Texts(const HashSet& set) {
  std::vector<std::string> texts;
  set.ForEach([&](std::string_view text) { texts.emplace_back(text); });
  return texts;
}

// The text "old" marks the state before an answer: it must be gone after an accepted list and
// still there after an exchange that failed early. The name has to match the one in kBody's first
// line, because an answer for another list is refused.
HashData2 BlackRecord() {
  HashData2 record;
  record.name = "goog-black-hash";
  record.hashes.insert("old");
  return record;
}

// 29 bytes: 22 for the header line with its line break, 3 each for "+a" and "+b", and 1 for the
// closing empty line. The cases below rely on this count, as Content-Length 29 or as chunk size 1d
// (hexadecimal 29).
const char kBody[] = "[goog-black-hash 1.3]\n+a\n+b\n\n";

struct ResponseCase {
  const char* what;
  std::string response;
  bool accepted;
  std::vector<std::string> after;  // the record's texts afterwards
};

// In the plain form the body ends at its empty line or at the end of the stream, and the length
// only judges the second ending. The 28 bytes without an empty line pass with Content-Length 28
// and fail with 90, while Content-Length 3 does not stop the reading after three bytes. Changing
// kBody means recounting these numbers.
TEST(ReadUpdateResponseTest, StatusHeadersAndBodyForms) {
  const std::vector<std::string> kOld = {"old"};
  const std::vector<std::string> kNew = {"a", "b"};
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Chunk sizes are hexadecimal and may split lines anywhere. Sizes 10 and d are 16 + 13 = 29
  // bytes, the whole of kBody cut after the list's name. Size 16 is 22 bytes, just the header
  // line, so when "0000" or "0;x=1" follows, the "+a" after it must not be read and the set ends
  // up empty. Size 1a is 26 bytes and stops between "+" and "b"; reading only its decimal digit
  // would take a single byte.
  const std::vector<ResponseCase> cases = {
      {"plain body", ok + "Content-Length: 29\r\n\r\n" + kBody, true, kNew},
      {"protocol 1.0", "HTTP/1.0 200 OK\r\n\r\n" + std::string(kBody), true, kNew},
      {"status pattern inside the line", "xHTTP/1.1 200 Fine thanks\r\n\r\n" + std::string(kBody),
       true, kNew},
      {"no carriage returns", "HTTP/1.1 200 OK\nServer: x\n\n" + std::string(kBody), true, kNew},
      {"redirection", "HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n" + std::string(kBody), false,
       kOld},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n" + std::string(kBody), false, kOld},
      {"code of four digits", "HTTP/1.1 2000 OK\r\n\r\n" + std::string(kBody), false, kOld},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n" + std::string(kBody), false, kOld},
      {"no status line", "", false, kOld},
      {"not HTTP", "SSH-2.0-x\r\n\r\n" + std::string(kBody), false, kOld},
      {"headers cut short", ok + "Content-Length: 29\r\n", false, kOld},
      {"header block without its end", ok + "Content-Length: 29", false, kOld},
      {"content length zero", ok + "Content-Length: 0\r\n\r\n" + kBody, false, kOld},
      {"lower-case name", ok + "content-length: 0\r\n\r\n" + kBody, false, kOld},
      {"no space after the colon is ignored", ok + "Content-Length:0\r\n\r\n" + kBody, true, kNew},
      {"two spaces after the colon", ok + "Content-Length:  30\r\n\r\n" + kBody, false, kOld},
      {"length not a number", ok + "Content-Length: 29x\r\n\r\n" + kBody, false, kOld},
      {"length out of range", ok + "Content-Length: 4294967296\r\n\r\n" + kBody, false, kOld},
      {"negative length reads the body", ok + "Content-Length: -1\r\n\r\n" + kBody, true, kNew},
      {"length does not bound the read", ok + "Content-Length: 3\r\n\r\n" + kBody, true, kNew},
      {"empty line before the length ends the body", ok + "Content-Length: 90\r\n\r\n" + kBody,
       true, kNew},
      {"body of its length without the empty line",
       ok + "Content-Length: 28\r\n\r\n[goog-black-hash 1.3]\n+a\n+b\n", true, kNew},
      {"body cut before its length",
       ok + "Content-Length: 90\r\n\r\n[goog-black-hash 1.3]\n+a\n+b\n", false, kOld},
      {"later length replaces earlier",
       ok + "Content-Length: 0\r\nContent-Length: 9\r\n\r\n" + kBody, true, kNew},
      {"later zero replaces earlier", ok + "Content-Length: 9\r\nContent-Length: 0\r\n\r\n" + kBody,
       false, kOld},
      {"trailing space after the length", ok + "Content-Length: 0 \r\n\r\n" + kBody, false, kOld},
      {"body the parser refuses", ok + "\r\n[goog-malware-hash 1.3]\n+a\n\n", false, kOld},
      // A chunked reading of kBody finds no size on its first line and ends at once, so these
      // show which form was chosen.
      {"Chunked with a capital is plain", ok + "Transfer-Encoding: Chunked\r\n\r\n" + kBody, true,
       kNew},
      {"a list of codings is plain", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n" + kBody, true,
       kNew},
      {"chunked is not plain", ok + "transfer-encoding: chunked\r\n\r\n" + kBody, false, kOld},
      {"chunked despite a zero length",
       ok + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n1d\r\n" + kBody +
           "\r\n0\r\n\r\n",
       true, kNew},
      {"chunked flag stays set",
       ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n1d\r\n" + kBody +
           "\r\n0\r\n\r\n",
       true, kNew},
      {"lines split across chunks",
       ok + "Transfer-Encoding: chunked\r\n\r\n10\r\n[goog-black-hash\r\nd\r\n "
            "1.3]\n+a\n+b\n\n\r\n0\r\n\r\n",
       true, kNew},
      {"chunk extension",
       ok + "Transfer-Encoding: chunked\r\n\r\n1d;name=value\r\n" + kBody + "\r\n0\r\n\r\n", true,
       kNew},
      {"four zeros end the body",
       ok + "Transfer-Encoding: chunked\r\n\r\n16\r\n[goog-black-hash "
            "1.3]\n\r\n0000\r\n4\r\n+a\n\n\r\n0\r\n\r\n",
       true,
       {}},
      {"zero with an extension ends the body",
       ok + "Transfer-Encoding: chunked\r\n\r\n16\r\n[goog-black-hash "
            "1.3]\n\r\n0;x=1\r\n4\r\n+a\n\n\r\n0\r\n\r\n",
       true,
       {}},
      {"size line 1a announces 26 bytes",
       ok + "Transfer-Encoding: chunked\r\n\r\n1a\r\n[goog-black-hash "
            "1.3]\n+a\n+\r\n3\r\nb\n\n\r\n0\r\n\r\n",
       true,
       {"a", "b"}},
      {"negative chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n-1d\r\n" + kBody, false,
       kOld},
      // A body cut before its last chunk is not the whole answer.
      {"connection ends inside a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + kBody,
       false, kOld},
      {"connection ends after a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n1d\r\n" + kBody,
       false, kOld},
      {"connection ends before the last chunk",
       ok + "Transfer-Encoding: chunked\r\n\r\n1d\r\n" + kBody + "\r\n", false, kOld},
      {"last chunk without its line break",
       ok + "Transfer-Encoding: chunked\r\n\r\n1d\r\n" + kBody + "\r\n0", true, kNew},
      {"a size far beyond memory is read as the bytes arrive",
       ok + "Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n" + kBody, false, kOld},
      {"a size beyond the long range",
       ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(40, 'f') + "\r\n" + kBody, false,
       kOld},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.what);
    HashData2 record = BlackRecord();
    // The end of the string plays the part of the peer closing the connection, so a row whose text
    // stops early is an answer cut short.
    std::istringstream response(c.response);
    EXPECT_EQ(ReadUpdateResponse(response, record), c.accepted);
    // A refused answer may leave the record half changed, so its texts are compared only after
    // success.
    if (c.accepted) {
      EXPECT_EQ(Texts(record.hashes), c.after);
    }
  }
}

/// An answer that begins with `prefix` and then repeats one byte without end (well, up to 64
/// MiB); counts what the reader took.
class EndlessAnswer : public std::streambuf {
 public:
  // Makes the prefix the first get area, so the stream reads it without calling underflow. The
  // area points into this object's own strings, so the object has to stay where it is while a
  // stream reads from it.
  EndlessAnswer(std::string prefix, char filler)
      : prefix_(std::move(prefix)), piece_(4096, filler) {
    setg(prefix_.data(), prefix_.data(), prefix_.data() + prefix_.size());
  }
  // Counts whole 4096-byte pieces when they are handed over, not the bytes the reader consumed
  // from them; the prefix is not included.
  size_t served() const { return served_; }

 protected:
  // The stream calls this once the current area is used up. Each call offers the same piece again
  // from its start, so the answer grows without taking more memory.
  int_type underflow() override {
    // A reader that never gives up meets the end of the stream here instead of looping forever;
    // the test then fails on the count served.
    if (served_ >= kLimit) return traits_type::eof();
    served_ += piece_.size();
    setg(piece_.data(), piece_.data(), piece_.data() + piece_.size());
    // to_int_type keeps a byte with its high bit set from being mistaken for the end-of-stream
    // value.
    return traits_type::to_int_type(piece_[0]);
  }

 private:
  static constexpr size_t kLimit = 64 << 20;
  std::string prefix_;
  std::string piece_;
  size_t served_ = 0;
};

// A status, header, chunk-size or body line longer than kMaxLineBytes fails the exchange once
// its limit is passed: the reader neither waits for its end nor keeps it.
TEST(ReadUpdateResponseTest, LinesLongerThanTheLimitFailWithoutReadingOn) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  // Each prefix stops in the middle of the line under test, and the filler is never a line break,
  // so that line cannot end. In the row "line break after a chunk" all 29 bytes of the chunk have
  // been read, and blanks stand where its line break belongs.
  const struct {
    const char* what;
    std::string prefix;
    char filler;
  } cases[] = {
      {"status line", "HTTP/1.1 200 ", 'O'},
      {"header line", ok + "X-Filler: ", 'a'},
      {"chunk-size line", chunked, '1'},
      {"line break after a chunk", chunked + "1d\r\n" + kBody, ' '},
      {"chunked body line", chunked + "7fffffffffffffff\r\n[goog-black-hash 1.3]\n+", 'a'},
      {"plain body line", ok + "\r\n[goog-black-hash 1.3]\n+", 'a'},
      {"plain body line with a length", ok + "Content-Length: 99\r\n\r\n[goog-black-hash 1.3]\n+",
       'a'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EndlessAnswer answer(c.prefix, c.filler);
    std::istream response(&answer);
    HashData2 record = BlackRecord();
    EXPECT_FALSE(ReadUpdateResponse(response, record));
    // The refusal alone proves little, since the stream's end at 64 MiB could cause it too. Fewer
    // than 256 pieces served shows that the line limit stopped the reading, with room left for
    // what the reader buffers ahead.
    EXPECT_LT(answer.served(), size_t{1} << 20);
  }
}

TEST(UpdateRequestTargetTest, NamesTheListAndTheHeldVersion) {
  // Sets only the name and the minor version; the major version keeps its default, which appears
  // as 1 in the expected targets.
  const auto Record = [](const std::string& name, int32_t minor) {
    HashData2 record;
    record.name = name;
    record.minorVersion = minor;
    return record;
  };
  // The targets pin the plain joining of the parts: the key "a b&c" goes in as it is, an empty key
  // still leaves "apikey=", and the minor version is written in decimal from -1 up to the largest
  // 32-bit value. The array is not const because its last row is altered below.
  struct {
    HashData2 record;
    std::string key;
    std::string target;
  } cases[] = {
      {Record("goog-black-hash", -1), "KEY",
       "/safebrowsing/update?client=api&apikey=KEY&version=goog-black-hash:1:-1"},
      {Record("goog-malware-hash", -1), "KEY",
       "/safebrowsing/update?client=api&apikey=KEY&version=goog-malware-hash:1:-1"},
      {Record("goog-black-hash", 7), "a b&c",
       "/safebrowsing/update?client=api&apikey=a b&c&version=goog-black-hash:1:7"},
      {Record("goog-black-hash", 2147483647), "",
       "/safebrowsing/update?client=api&apikey=&version=goog-black-hash:1:2147483647"},
  };
  // Record takes no major version, so this row gets a negative one here, together with the target
  // that belongs to it, before the loop compares them.
  cases[3].record.majorVersion = -3;
  cases[3].target = "/safebrowsing/update?client=api&apikey=&version=goog-black-hash:-3:2147483647";
  for (const auto& c : cases) EXPECT_EQ(UpdateRequestTarget(c.record, c.key), c.target);
}

TEST(UpdateRequestTest, SendsOnlyTheRequestLineAndHost) {
  HashData2 record = BlackRecord();
  record.minorVersion = 7;
  // Compares the whole request, so an added header or a changed line break fails here.
  EXPECT_EQ(UpdateRequest(record, SplitServiceHost("sb.example.test"), "K"),
            "GET /safebrowsing/update?client=api&apikey=K&version=goog-black-hash:1:7 HTTP/1.1\r\n"
            "Host: sb.example.test\r\n\r\n");
  // The Host line carries the port unless it is the scheme's own.
  const struct {
    const char* service;
    const char* host_line;
  } cases[] = {
      {"[::1]", "Host: [::1]"},
      {"[::1]:8123", "Host: [::1]:8123"},
      {"127.0.0.1:8123", "Host: 127.0.0.1:8123"},
      {"sb.example.test:80", "Host: sb.example.test"},
      {"sb.example.test:443", "Host: sb.example.test:443"},
      {"https://sb.example.test:443", "Host: sb.example.test"},
      {"https://sb.example.test", "Host: sb.example.test"},
      {"https://sb.example.test:80", "Host: sb.example.test:80"},
      {"https://[::1]:8443/", "Host: [::1]:8443"},
  };
  for (const auto& c : cases) {
    const std::string request = UpdateRequest(record, SplitServiceHost(c.service), "K");
    // Skips the request line and compares everything after it, so the Host line must be the only
    // header and be followed directly by the empty line.
    EXPECT_EQ(request.substr(request.find("\r\n") + 2), c.host_line + std::string("\r\n\r\n"))
        << c.service;
  }
}

/// A server on 127.0.0.1 that takes one connection, reads the request up to its empty line and
/// then plays a script: bytes to send, pauses, and how to end the connection.
class ScriptedServer {
 public:
  // An aggregate, so that a script can be written as nested braces: {"text", 150} sends and then
  // sleeps 150 ms, {"", 0, true} sends nothing and waits. Within a step the order is send, sleep,
  // hold.
  struct Step {
    std::string bytes;
    int pause_ms = 0;
    bool hold = false;  ///< then waits until Release() (at most a minute)
  };
  enum class End { kClose, kReset };

  /// With `read_to_the_end`, after its script the server records everything the client sends
  /// until the client closes.
  ScriptedServer(std::vector<Step> script, End end = End::kClose, bool read_request = true,
                 bool read_to_the_end = false)
      : script_(std::move(script)),
        end_(end),
        read_request_(read_request),
        read_to_the_end_(read_to_the_end) {
    // The socket listens and port_ is set before the constructor returns, so a test can use
    // address() at once; a connection made before the thread reaches accept waits in the queue.
    listener_ = ListenOnLoopback(&port_);
    // A fatal assertion cannot be used in a constructor. The thread still starts, but accept fails
    // on the invalid descriptor and Serve returns, so the destructor's join does not hang.
    if (listener_ < 0) ADD_FAILURE() << "cannot listen";
    // Started last, when the members Serve reads are set. The thread keeps a pointer to this
    // object.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    // Waits for the whole script, so a test has to connect once, or Serve stays in accept, and has
    // to call Release() for a holding step, or this takes up to a minute. The listener is closed
    // only after the thread has stopped using it.
    thread_.join();
    ::close(listener_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// Whether the server has closed the connection (after its whole script).
  bool closed() const { return closed_; }
  /// Lets a holding step go on.
  void Release() {
    // The flag changes under the mutex, so the server cannot miss the notification between
    // checking it and going to sleep. It stays set: a Release() that comes before the hold works
    // too, and one call lets every later hold pass.
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    release_.notify_all();
  }
  ServiceAddress service() const { return SplitServiceHost(address()); }
  /// The bytes received; valid after the exchange returned.
  std::string request() {
    // The join makes the server's last write to request_ visible here without a lock. It also
    // means that this call blocks until the script is over, so a holding step must be released
    // first.
    thread_.join();
    // Puts a joinable thread back, because joining one that was already joined throws, and the
    // destructor joins again.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void Serve() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[4096];
    // Searches all the bytes gathered so far, so an empty line split between two reads is still
    // found. A client that closes or fails first ends the loop, and the script is played all the
    // same.
    while (read_request_ && request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request_.append(buffer, static_cast<size_t>(got));
    }
    for (const Step& step : script_) {
      // The result of the send is ignored and MSG_NOSIGNAL suppresses SIGPIPE, so a client that
      // has already given up, for instance at its deadline, does not stop the script or kill the
      // test process.
      if (!step.bytes.empty())
        ::send(connection, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
      if (step.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
      if (step.hold) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before waiting and after each wake-up. The limit of a minute
        // turns an exchange that waits for the close into a failed check instead of a test that
        // hangs.
        release_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
      }
    }
    // read_to_the_end_ is tested first, so without it no recv is made and got is never read.
    // Otherwise the loop runs until the client closes (0) or the connection fails (below 0).
    for (ssize_t got; read_to_the_end_ && (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0;)
      request_.append(buffer, static_cast<size_t>(got));
    if (end_ == End::kReset) {
      // Lingering switched on with a time of zero makes close drop unsent data and send a reset
      // instead of an orderly end.
      linger hard{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    // Set before the close, so a test that reads false knows the connection is still open. In the
    // other order a connection just closed could still read as open.
    closed_ = true;
    ::close(connection);
  }

  std::vector<Step> script_;
  End end_;
  bool read_request_;
  bool read_to_the_end_;
  int listener_ = -1;
  int port_ = 0;
  // Has no lock: only the server's thread writes it, and request() reads it after joining that
  // thread.
  std::string request_;
  // Atomic because the test's thread reads it while the server's thread is still running.
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable release_;
  // Guarded by mutex_.
  bool released_ = false;
  std::thread thread_;
};

TEST(ExchangeUpdateTest, SendsExactlyTheRequestAndAppliesThePlainAnswer) {
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n" + std::string(kBody)}});
  HashData2 record;
  // Only the name is set, so the request must carry the default version, 1:-1.
  record.name = "goog-black-hash";
  EXPECT_TRUE(ExchangeUpdate(record, server.service(), "0123456789"));
  EXPECT_EQ(server.request(),
            "GET /safebrowsing/update?client=api&apikey=0123456789&version=goog-black-hash:1:-1 "
            "HTTP/1.1\r\nHost: " + server.address() + "\r\n\r\n");
  // The 3 comes from "1.3" in the answer's header line, so the next request would name the version
  // now held.
  EXPECT_EQ(record.minorVersion, 3);
  EXPECT_EQ(Texts(record.hashes), (std::vector<std::string>{"a", "b"}));
}

// The server keeps the connection open after a whole answer: the exchange ends at the body's
// empty line, not at the close, also when it checks the body against its length.
TEST(ExchangeUpdateTest, AWholeAnswerEndsTheExchangeBeforeTheServerCloses) {
  for (const std::string length : {"", "Content-Length: 29\r\n"}) {
    SCOPED_TRACE(length);
    ScriptedServer server({{"HTTP/1.1 200 OK\r\n" + length + "\r\n" + kBody, 0, true}});
    HashData2 record = BlackRecord();
    EXPECT_TRUE(ExchangeUpdate(record, server.service(), "K"));
    // Had the exchange waited for the close, the hold would have run out after a minute and
    // closed() would be true here.
    EXPECT_FALSE(server.closed());
    // Without this the server's destructor would wait for the hold to run out.
    server.Release();
    EXPECT_EQ(Texts(record.hashes), (std::vector<std::string>{"a", "b"}));
  }
}

TEST(ExchangeUpdateTest, ReadsABodyWithoutLengthUntilTheServerCloses) {
  // The pauses make the text arrive in separate pieces: "+b" and "c" must join into one line,
  // giving "bc". The final "+e" has no line break when the connection closes, so it is not
  // applied, yet the answer is accepted because no length says that more was due.
  ScriptedServer server(
      {{"HTTP/1.1 200 OK\r\n\r\n[goog-black-hash 1.3]\n+a\n+b", 150}, {"c\n+d\n", 150}, {"+e"}});
  HashData2 record = BlackRecord();
  EXPECT_TRUE(ExchangeUpdate(record, server.service(), "K"));
  EXPECT_EQ(Texts(record.hashes), (std::vector<std::string>{"a", "bc", "d"}));
}

TEST(ExchangeUpdateTest, FailsWhenTheConnectionEndsEarly) {
  // In the chunked row 22 of the announced 1d (29) bytes arrive, which is the header line and no
  // entry. Every row stops before a "+" line, so the old text must still be there.
  struct {
    const char* what;
    std::vector<ScriptedServer::Step> script;
    ScriptedServer::End end;
  } cases[] = {
      {"after the status line", {{"HTTP/1.1 200 OK\r\n"}}, ScriptedServer::End::kClose},
      {"inside the headers", {{"HTTP/1.1 200 OK\r\nContent-Len"}}, ScriptedServer::End::kReset},
      {"before any answer", {}, ScriptedServer::End::kClose},
      {"inside a chunked body",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1d\r\n[goog-black-hash 1.3]\n"}},
       ScriptedServer::End::kClose},
      {"reset before any answer", {}, ScriptedServer::End::kReset},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.script, c.end);
    HashData2 record = BlackRecord();
    EXPECT_FALSE(ExchangeUpdate(record, server.service(), "K"));
    EXPECT_EQ(Texts(record.hashes), std::vector<std::string>{"old"});
  }
}

TEST(ExchangeUpdateTest, FailsWhenAPlainBodyIsCutBeforeItsLength) {
  // The body amounts to 22 + 2 + 1 = 25 of its 29 bytes, with the last line break sent after a
  // pause. The line "+a" is complete and may already be applied, so the record's texts are not
  // checked.
  ScriptedServer server(
      {{"HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n[goog-black-hash 1.3]\n+a", 100}, {"\n"}});
  HashData2 record = BlackRecord();
  EXPECT_FALSE(ExchangeUpdate(record, server.service(), "K"));
}

TEST(ExchangeUpdateTest, FailsWithoutAServer) {
  // A port that was free a moment ago: nothing listens on it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind choose a free one, and getsockname then reports which. A failure of
  // either ends the test, since the port would mean nothing.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer, so it has to be set before the call.
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  HashData2 record = BlackRecord();
  EXPECT_FALSE(ExchangeUpdate(
      record, SplitServiceHost("127.0.0.1:" + std::to_string(ntohs(address.sin_port))), "K"));
  // A port that is not a number must also come back as false, not as an exception.
  EXPECT_FALSE(ExchangeUpdate(record, SplitServiceHost("127.0.0.1:no-such-service-name"), "K"));
  EXPECT_EQ(Texts(record.hashes), std::vector<std::string>{"old"});
}

// The deadline ends an exchange however the service stalls: silent, after its headers, in a
// body that has no length (which would look whole at the stream's end), or one byte at a time.
// Each ends as a failure naming the deadline, and no sooner than the deadline.
TEST(ExchangeUpdateTest, TheDeadlineEndsAStalledExchange) {
  std::vector<ScriptedServer::Step> drip;
  // 19 bytes at 60 ms each take 1140 ms, well past the deadline of 300 ms, while no single gap
  // comes near it. A limit that started anew with each read would never expire here.
  for (const char c : std::string("HTTP/1.1 200 OK\r\n\r\n")) drip.push_back({{c}, 60});
  const struct {
    const char* what;
    std::vector<ScriptedServer::Step> script;
  } cases[] = {
      {"silent", {{"", 0, true}}},
      {"after the headers", {{"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 0, true}}},
      {"inside a body without length",
       {{"HTTP/1.1 200 OK\r\n\r\n[goog-black-hash 1.3]\n+a\n", 0, true}}},
      {"one byte at a time", drip},
  };
  constexpr std::chrono::milliseconds kDeadline(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.script);
    HashData2 record = BlackRecord();
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ExchangeUpdate(record, server.service(), "K", &error, {"", kDeadline}));
    // Rules out a failure for some other reason before the deadline was reached.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kDeadline);
    server.Release();
    EXPECT_NE(error.find("did not finish within 300 ms"), std::string::npos) << error;
  }
}

// Over https nothing but the TLS handshake reaches a server that does not speak TLS: the
// request, and so the key, is never sent in the clear, and there is no retry over http.
TEST(ExchangeUpdateTest, HttpsSendsNothingButItsHelloToAPlainServer) {
  // The server must not wait for a request's empty line, which a TLS hello need not contain. It
  // answers in plain HTTP at once, which breaks the handshake, and then records whatever else the
  // client sends until it closes.
  ScriptedServer server({{"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}},
                        ScriptedServer::End::kClose, /*read_request=*/false,
                        /*read_to_the_end=*/true);
  HashData2 record = BlackRecord();
  std::string error;
  EXPECT_FALSE(ExchangeUpdate(record, SplitServiceHost("https://" + server.address()),
                              "secret-key", &error, {"", std::chrono::seconds(60)}));
  EXPECT_NE(error.find("TLS handshake with 127.0.0.1"), std::string::npos) << error;
  // Returns only after the client has closed its connection, so anything sent after the failed
  // handshake would be included.
  const std::string received = server.request();
  // Shows that the server did record something; otherwise the two searches below would succeed on
  // an empty text.
  EXPECT_FALSE(received.empty());
  EXPECT_EQ(received.find("secret-key"), std::string::npos);
  EXPECT_EQ(received.find("GET"), std::string::npos);
  EXPECT_EQ(Texts(record.hashes), std::vector<std::string>{"old"});
}

TEST(ExchangeUpdateDeathTest, AClosedConnectionNeverRaisesSigpipe) {
  // Runs the child by starting the test program afresh instead of only forking, which suits a
  // process that may have had other threads. The signal setting and the servers exist only in that
  // child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The server resets the connection while a request of several megabytes is still being
  // written, so later writes meet a dead socket; the process must live on with SIGPIPE at its
  // default action.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        bool any = false;
        for (int attempt = 0; attempt < 3; ++attempt) {
          // With an empty script and no reading, the server resets the connection right after
          // accepting it. How far the client's write has come by then varies, hence several
          // attempts.
          ScriptedServer server({}, ScriptedServer::End::kReset, /*read_request=*/false);
          HashData2 record = BlackRecord();
          // The key alone is 8 MiB. With |= the exchange runs in every attempt, whatever the
          // earlier ones returned. The child exits with 0 only if all of them returned false;
          // death by SIGPIPE is not an exit and fails the test.
          any |= ExchangeUpdate(record, server.service(), std::string(8 << 20, 'k'));
        }
        std::exit(any ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
