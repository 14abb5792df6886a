// SPDX-License-Identifier: Apache-2.0
// The published lists served by Debian's nginx, run as a normal process on 127.0.0.1, and
// fetched by Vetrin's own update through the `vetrin` tool.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_folder.h"
#include "vetrin_host_folder.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::kHangGuard;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// Publishes and renders lists with the vetrin-lists tool, starts a real nginx on a loopback port
// with the generated configuration, and checks what it serves, both through raw GET requests and
// through the `vetrin` client's own update and check commands. The programs run as child
// processes, and the fixture's temporary folder carries the data between them: feeds, repository,
// rendered files, nginx's configuration and logs, and the client's lists. A test has to render
// before it starts nginx, and start nginx before it updates or fetches, because the port is known
// only then.
struct ProgramRun {
  int status = -1;
  std::string output;
};

// Output is read before the wait, so a child that prints more than a pipe holds does not block
// while this process waits for its end. The status stays -1 when the child does not start or gives
// no exit status.
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& environment = {}) {
  ChildProcess::Options options;
  options.capture_stdout = true;
  options.environment = environment;
  std::string error;
  auto child = ChildProcess::Start(argv, options, &error);
  EXPECT_TRUE(child) << error;
  ProgramRun run;
  if (!child) return run;
  run.output = child->ReadAll(kHangGuard);
  run.status = child->Wait(kHangGuard).value_or(-1);
  return run;
}

// The zeroed address asks for port 0, for which the kernel picks a free port; getsockname then
// tells which. The socket is closed so that nginx can bind the port. Another process may take it
// in between, which is why StartNginx tries more than once. Gives -1 on failure.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

/// One GET on a connection of its own; the whole answer, or nothing when the connection fails.
std::string Get(int port, const std::string& target, const std::string& headers = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // "Connection: close" makes the server end the connection after its answer, and that ends the
    // recv loop below; with a kept-alive connection the loop would go on waiting. Text in
    // `headers` must end each header with "\r\n", because the blank line follows directly.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
        "\r\n";
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed send; without it
    // SIGPIPE would end the test program.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char piece[4096];
      ssize_t got;
      while ((got = ::recv(fd, piece, sizeof piece, 0)) > 0) {
        answer.append(piece, static_cast<size_t>(got));
      }
    }
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

// In "HTTP/1.1 200 OK" the code starts at offset 9 and takes three characters, so at least 12 are
// needed. An empty answer from a failed connection gives "".
std::string StatusCode(const std::string& answer) {
  return answer.size() >= 12 ? answer.substr(9, 3) : "";
}

// Sets up a client folder and a key file for each test, then offers the steps in the order they
// are used: PublishAndRender, StartNginx, Update, Check. PublishAndRender may be called again
// while nginx runs, since the server reads the rendered files from the same output folder.
class NginxServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_binary_ = "/usr/sbin/nginx";
    ASSERT_TRUE(std::filesystem::exists(nginx_binary_))
        << "nginx is missing: scripts/install-deps installs it (scripts/packages/urlsafety.txt)";
    namespace fs = std::filesystem;
    fs::create_directories(temp_.Path("client/gsb"));
    fs::create_directories(temp_.Path("nginx"));
    fs::copy_file(VETRIN_TOOL_PATH, temp_.Path("client/vetrin"));
    fs::copy_file(VETRIN_LIBRARY_PATH, temp_.Path("client/libvetrin.so"));
    // "default" is also a word of nginx's map: as a key it must stay a key.
    ASSERT_TRUE(
        WriteFileBytes(temp_.Path("keys"), "# the maker's clients\n" + key_ + "\ndefault\n"));
  }

  void Lists(const std::string& command_line_tool_command, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VETRIN_LISTS_TOOL_PATH, command_line_tool_command};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun run = RunProgram(argv);
    ASSERT_EQ(run.status, 0) << run.output;
  }

  // Each call works on the same repository, so a second call publishes a further version of both
  // lists instead of starting over, and renders the changes between versions along with the whole
  // lists.
  void PublishAndRender(const std::string& black, const std::string& malware_csv) {
    ASSERT_TRUE(WriteFileBytes(temp_.Path("black.txt"), black));
    ASSERT_TRUE(WriteFileBytes(temp_.Path("malware.csv"), malware_csv));
    // Small lists whose every version removes a large share of them.
    Lists("publish", {"--repo", temp_.Path("repo"), "--list", "goog-black-hash", "--urls",
                      temp_.Path("black.txt"), "--force"});
    Lists("publish", {"--repo", temp_.Path("repo"), "--list", "goog-malware-hash", "--urls",
                      temp_.Path("malware.csv"), "--whole-site", "--force"});
    Lists("render", {"--repo", temp_.Path("repo"), "--out", temp_.Path("www")});
  }

  /// Starts nginx with the generated configuration; `more`, when given, is text for its http
  /// block (another generated configuration). As root, nginx runs as nobody when `unprivileged`,
  /// so that a file it may not read stays unreadable to it.
  void StartNginx(const std::string& more = "", bool unprivileged = false) {
    // Each attempt takes a new port and generates the configuration again, because the port is
    // written into it. The loop ends once nginx_ is set, which happens only after the server has
    // answered.
    for (int attempt = 0; attempt < 5 && !nginx_; ++attempt) {
      port_ = FreePort();
      ASSERT_GT(port_, 0);
      const ProgramRun config =
          RunProgram({VETRIN_LISTS_TOOL_PATH, "nginx-config", "--root", temp_.Path("www"),
                      "--listen", "127.0.0.1:" + std::to_string(port_), "--keys",
                      temp_.Path("keys"), "--standalone", temp_.Path("nginx")});
      ASSERT_EQ(config.status, 0);
      std::string text = config.output;
      // In a standalone configuration the last "}" closes the http block, so inserting before it
      // puts `more` inside http, after the first server block.
      text.insert(text.rfind('}'), more);
      ASSERT_TRUE(WriteFileBytes(temp_.Path("nginx/nginx.conf"), text));
      ChildProcess::Options options;
      std::string error;
      std::vector<std::string> argv = {nginx_binary_, "-p", temp_.Path("nginx") + "/", "-e",
                                       temp_.Path("nginx/error.log"), "-c",
                                       temp_.Path("nginx/nginx.conf")};
      if (unprivileged && ::geteuid() == 0) {
        // The folders it passes through and writes to, open to it.
        ::chmod(temp_.path().c_str(), 0755);
        ::chmod(temp_.Path("nginx").c_str(), 0777);
        // setpriv changes to the other user and then runs what follows "--", so the whole nginx
        // command must come after these words.
        argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups", "--"});
      }
      auto child = ChildProcess::Start(argv, options, &error);
      ASSERT_TRUE(child) << error;
      // Waits until it answers, or ends (its port taken: another try with another port).
      const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
      while (child->Running() && std::chrono::steady_clock::now() < deadline) {
        // An answer of any status counts as ready, and "/" gets a 404 from this configuration. Get
        // returns an empty string as long as nothing listens on the port.
        if (!Get(port_, "/").empty()) {
          nginx_ = std::move(child);
          // This leaves only the waiting loop; the outer loop then stops because nginx_ is set.
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ASSERT_TRUE(nginx_) << ReadFileBytes(temp_.Path("nginx/error.log")).value_or("");
  }

  /// `vetrin update` with the key, which ends with `expected_status` (1 when a list was not
  /// brought up to date); the access log lines it caused.
  std::vector<std::string> Update(const std::string& key, int expected_status = 0) {
    // The length of the log before the run. nginx appends to the file, so what lies beyond this
    // offset was caused by this update.
    const size_t seen = ReadFileBytes(temp_.Path("nginx/access.log")).value_or("").size();
    std::map<std::string, std::string> environment = ClientEnvironment();
    environment["VETRIN_SERVICE_HOST"] = "127.0.0.1:" + std::to_string(port_);
    environment["VETRIN_API_KEY"] = key;
    const ProgramRun run = RunProgram({temp_.Path("client/vetrin"), "update"}, environment);
    EXPECT_EQ(run.status, expected_status) << run.output;
    const std::string log = ReadFileBytes(temp_.Path("nginx/access.log")).value_or("");
    EXPECT_EQ(log.find(key), std::string::npos) << "the key stays out of the access log";
    EXPECT_EQ(ReadFileBytes(temp_.Path("nginx/error.log")).value_or("").find(key),
              std::string::npos)
        << "and out of the error log";
    std::vector<std::string> lines;
    size_t start = seen;
    // Only lines that end with a newline are taken; an unfinished last line is left out.
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = log.substr(start, end - start);
      // "ADDR [TIME] "GET URI version=V" STATUS BYTES": keep URI and STATUS; an answer's URI
      // is "/vetrin_lists_TAG/NAME/FILE".
      const size_t get = line.find("\"GET ");
      // The URI starts 5 characters after the opening quote, past "GET and its space. A line with
      // "GET /vetrin_lists_0a1b2c3d/goog-black-hash/1.1 version=goog-black-hash:1:1" 200 57
      // becomes "/goog-black-hash/1.1 200".
      const size_t uri_end = line.find(' ', get + 5);
      const size_t quote = line.find('"', uri_end);
      std::string uri = line.substr(get + 5, uri_end - get - 5);
      // The tag depends on the root and the port, which differ from run to run, so it is cut off
      // at the second slash. A refused request was not rewritten and keeps "/safebrowsing/update".
      if (uri.compare(0, 14, "/vetrin_lists_") == 0) uri = uri.substr(uri.find('/', 1));
      lines.push_back(uri + " " + line.substr(quote + 2, 3));
    }
    return lines;
  }

  /// The client's lists are those in its gsb/.
  std::map<std::string, std::string> ClientEnvironment() const {
    return pelmo_testing::VetrinDataFolderEnvironment(temp_.Path("client"));
  }

  /// "listed" or "clean" for each URL, through `vetrin check`.
  std::vector<std::string> Check(const std::vector<std::string>& urls) {
    std::vector<std::string> argv = {temp_.Path("client/vetrin"), "check"};
    argv.insert(argv.end(), urls.begin(), urls.end());
    const ProgramRun run = RunProgram(argv, ClientEnvironment());
    std::vector<std::string> verdicts;
    size_t start = 0;
    for (size_t end; (end = run.output.find('\n', start)) != std::string::npos; start = end + 1) {
      // The verdict is the text before the first tab of an output line. Callers pair verdicts with
      // their URLs by position.
      verdicts.push_back(run.output.substr(start, run.output.find('\t', start) - start));
    }
    return verdicts;
  }

  // Members are destroyed in reverse order, so nginx_ goes before the folder that holds its
  // configuration and logs.
  TempFolder temp_ = TempFolder::CreateOrDie();
  std::string nginx_binary_;
  // Holds letters of both cases, so that an upper-cased copy is a different key.
  std::string key_ = "k0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU";
  std::optional<ChildProcess> nginx_;
  int port_ = 0;
};

TEST_F(NginxServingTest, VetrinUpdatesWholeListsThenChangesAndRefusesAWrongKey) {
  // Lists that keep most of their texts from one version to the next, so that the changes
  // are shorter than the whole list.
  const std::string steady_black = "http://steady-1.example/\nhttp://steady-2.example/p\n";
  const std::string steady_malware = "http://steady-3.example/\n";
  PublishAndRender(
      "# phishing\nhttp://bank-phish.example/login\nhttps://pay-phish.example/\n" + steady_black,
      "id,url,threat\n1,\"http://drive-by.example/x.exe?a=1,2\",malware\n"
      "2,http://198.51.100.7/,\"bot, net\"\n3," +
          steady_malware);
  // A fatal failure inside a helper only returns from that helper; this macro makes it end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(StartNginx());
  const std::vector<std::string> urls = {
      "http://bank-phish.example/login?session=9",  // the page, whatever its query
      "http://pay-phish.example/",
      "http://drive-by.example/other",  // the whole site
      "http://sub.198.51.100.7/",       // a name under the listed host
      "http://new-phish.example/a",
      "http://example.org/"};

  // The new client has no version with a changes file, so nginx falls back to "whole" for both
  // lists.
  EXPECT_EQ(Update(key_), (std::vector<std::string>{"/goog-black-hash/whole 200",
                                                    "/goog-malware-hash/whole 200"}));
  EXPECT_EQ(Check(urls),
            (std::vector<std::string>{"listed", "listed", "listed", "listed", "clean", "clean"}));
  // Up to date: empty changes.
  EXPECT_EQ(Update(key_),
            (std::vector<std::string>{"/goog-black-hash/1.1 200", "/goog-malware-hash/1.1 200"}));

  PublishAndRender("http://bank-phish.example/login\nhttp://new-phish.example/a\n" + steady_black,
                   "url\nhttp://drive-by.example/\n" + steady_malware);
  EXPECT_EQ(Update(key_),
            (std::vector<std::string>{"/goog-black-hash/1.1 200", "/goog-malware-hash/1.1 200"}));
  EXPECT_EQ(Check(urls),
            (std::vector<std::string>{"listed", "clean", "listed", "clean", "listed", "clean"}));

  // Kept to show that a refused update leaves the client's lists as they were, byte for byte.
  const auto black = ReadFileBytes(temp_.Path("client/gsb/black.dat"));
  const auto malware = ReadFileBytes(temp_.Path("client/gsb/malware.dat"));
  ASSERT_TRUE(black && malware);
  EXPECT_EQ(Update("wrong-key", 1),
            (std::vector<std::string>{"/safebrowsing/update 403", "/safebrowsing/update 403"}));
  EXPECT_EQ(ReadFileBytes(temp_.Path("client/gsb/black.dat")), black);
  EXPECT_EQ(ReadFileBytes(temp_.Path("client/gsb/malware.dat")), malware);

  // Requests it does not recognise, and one that the map's words must not let through.
  const std::string query = "/safebrowsing/update?client=api&apikey=" + key_;
  // The first two versions are well formed but have no file of their own, so they get the whole
  // list. "unknown-list" is well formed too, but has no whole file either, and that 404 is turned
  // into 400. The "../" name and the trailing "/../../whole" do not match the version pattern,
  // which allows no "." or "/" and is anchored at both ends. An empty or absent key leaves just
  // "key:", which matches no accepted key.
  struct Case {
    std::string target, status;
  } cases[] = {
      {query + "&version=goog-black-hash:1:-1", "200"},
      {query + "&version=goog-black-hash:1:999", "200"},
      {"/safebrowsing/update?client=api&apikey=&version=goog-black-hash:1:-1", "403"},
      {"/safebrowsing/update?client=api&version=goog-black-hash:1:-1", "403"},
      {query + "&version=unknown-list:1:1", "400"},
      {query + "&version=../current/goog-black-hash:1:1", "400"},
      {query + "&version=goog-black-hash:1:1/../../whole", "400"},
      {query + "&version=goog-black-hash", "400"},
      {"/safebrowsing/update?client=other&apikey=" + key_ + "&version=goog-black-hash:1:1", "400"},
      {"/current/goog-black-hash/whole", "404"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusCode(Get(port_, c.target)), c.status) << c.target;
  const std::string whole = Get(port_, query + "&version=goog-black-hash:1:-1");
  // The 4 skips the blank line that ends the headers. The request did not ask for gzip, so the
  // body must equal the file exactly.
  EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4),
            ReadFileBytes(temp_.Path("www/current/goog-black-hash/whole")));
}

/// A feed with the oddities real feeds have, each row with the form in which a browser hands
/// its URL over (its http form: Vetrin checks http URLs), and URLs that must stay clean.
struct OddFeed {
  std::string feed;
  // `listed` has one entry for each row added in the loop, in the same order; `clean` is shorter,
  // as only some row forms add to it.
  std::vector<std::string> listed, clean;
};

// The row number modulo 12 picks the form, so 3000 rows hold 250 of each. The number is also part
// of each host or address, so a row cannot match merely because another row listed the same host.
OddFeed MakeOddFeed(int rows) {
  OddFeed odd;
  odd.feed = "# a feed as real feeds come\n";
  const auto add = [&odd](const std::string& row, const std::string& browser) {
    odd.feed += row + "\n";
    odd.listed.push_back(browser);
  };
  // International hosts with their punycode, written out by hand.
  const std::pair<const char*, const char*> idn[] = {
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"M\xC3\x9C" "NCHEN.example", "xn--mnchen-3ya.example"},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.example", "xn--e1afmkfd.example"},
  };
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = "h" + n + ".example";
    switch (i % 12) {
      case 0: add("http://" + host + "/plain/" + n, "http://" + host + "/plain/" + n); break;
      // Scheme and host lose their upper case, but the path keeps it: "/Case/" must not become
      // "/case/".
      case 1: add("HTTP://H" + n + ".EXAMPLE/Case/" + n, "http://" + host + "/Case/" + n); break;
      case 2: {
        const auto& [unicode, puny] = idn[i % 3];
        add("http://p" + n + "." + unicode + "/x", "http://p" + n + "." + puny + "/x");
        break;
      }
      case 3: add("http://" + host + ":80/port", "http://" + host + "/port"); break;
      // 443 is the default port of https and is dropped like 80 for http; the URL is then looked
      // up in its http form.
      case 4: add("https://" + host + ":443/tls", "http://" + host + "/tls"); break;
      // A row without a path stands for "/", and its query does not narrow it: "?id=5" also lists
      // "/?other".
      case 5: add("http://" + host + "?id=" + n, "http://" + host + "/?other"); break;
      case 6:
        // The space and the double quotes are percent-encoded in the browser's form, while the
        // apostrophe stays as it is.
        add("http://" + host + "/it's \"" + n + "\".html", "http://" + host + "/it's%20%22" + n +
                                                               "%22.html");
        break;
      case 7:
        // Everything from "#" on is dropped, so the "@" in it is not taken for a user name before
        // a host. The page is listed with any query, but its neighbour on the same host is not.
        add("http://" + host + "/login.html#victim@mail.example",
            "http://" + host + "/login.html?session=7");
        odd.clean.push_back("http://" + host + "/other.html");
        break;
      case 8:
        // Here the query does count: it carries a URL, and the same page with another target must
        // stay clean.
        add("http://r" + n + ".example/url?q=http://evil" + n + ".example/",
            "http://r" + n + ".example/url?q=http://evil" + n + ".example/");
        odd.clean.push_back("http://r" + n + ".example/url?q=http://my-bank.example/");
        break;
      // The outer spaces are trimmed, "./" disappears and "b/../" cancels out, which leaves
      // "/a/c".
      case 9: add("  http://" + host + "/a/./b/../c  ", "http://" + host + "/a/c"); break;
      // 0x0a is 10 in hexadecimal, and the last two parts spell out the row number: row 2998 is 11
      // * 256 + 182, so its address is 10.0.11.182.
      case 10: add("http://0x0a.0." + std::to_string(i / 256 % 256) + "." +
                       std::to_string(i % 256) + "/ip",
                   "http://10.0." + std::to_string(i / 256 % 256) + "." +
                       std::to_string(i % 256) + "/ip");
               break;
      // %48 is "H", so the host has to be decoded first and put in lower case afterwards.
      default: add("http://%48" + n + ".example/enc", "http://" + host + "/enc"); break;
    }
  }
  // An ftp URL and a port above 65535 have no entry in `listed`; they are here to show that such
  // rows do not make the publish command fail.
  odd.feed += "ftp://not-checked.example/\nhttp://bad-port.example:70000/\n";
  return odd;
}

TEST_F(NginxServingTest, EveryFeedRowMatchesTheUrlABrowserHandsOver) {
  const OddFeed black = MakeOddFeed(3000);
  PublishAndRender(black.feed, "url\nhttp://steady.example/\n");
  ASSERT_NO_FATAL_FAILURE(StartNginx());
  EXPECT_EQ(Update(key_), (std::vector<std::string>{"/goog-black-hash/whole 200",
                                                    "/goog-malware-hash/whole 200"}));
  const std::vector<std::string> listed = Check(black.listed);
  // The loop pairs verdicts with URLs by index, so a missing or extra line has to stop the test
  // here.
  ASSERT_EQ(listed.size(), black.listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i], "listed") << black.listed[i];
  }
  const std::vector<std::string> clean = Check(black.clean);
  ASSERT_EQ(clean.size(), black.clean.size());
  for (size_t i = 0; i < clean.size(); ++i) EXPECT_EQ(clean[i], "clean") << black.clean[i];
}

// Finds the header by its exact spelling, letter case included. The value starts after the name
// and 4 more characters: "\r\n" before it and ": " behind it. Gives "" when the header is absent.
std::string Header(const std::string& answer, const std::string& name) {
  const size_t start = answer.find("\r\n" + name + ": ");
  if (start == std::string::npos) return "";
  const size_t value = start + name.size() + 4;
  return answer.substr(value, answer.find("\r\n", value) - value);
}

TEST_F(NginxServingTest, ExactKeysCachingGzipUnreadableFilesAndTwoConfigsInOneNginx) {
  std::string black;
  for (int i = 0; i < 100; ++i) black += "http://phish-" + std::to_string(i) + ".example/\n";
  PublishAndRender(black, "url\nhttp://malware.example/\n");
  // The second version makes the changes file for 1.1 differ from the whole list, so both kinds of
  // answer can be fetched below.
  PublishAndRender(black + "http://one-more.example/\n", "url\nhttp://malware.example/\n");
  // A second maker's lists, served by the same nginx from a configuration of their own.
  TempFolder other = TempFolder::CreateOrDie();
  ::chmod(other.path().c_str(), 0755);
  ASSERT_TRUE(WriteFileBytes(other.Path("feed"), "http://other.example/\n"));
  Lists("publish", {"--repo", other.Path("repo"), "--list", "goog-black-hash", "--urls",
                    other.Path("feed")});
  Lists("render", {"--repo", other.Path("repo"), "--out", other.Path("www")});
  const int other_port = FreePort();
  // Without --standalone the output is a fragment for an http block, which is what StartNginx
  // inserts. Its names carry a tag made from root and address, so they do not clash with those of
  // the first configuration. Without --keys it has no key check.
  const ProgramRun second =
      RunProgram({VETRIN_LISTS_TOOL_PATH, "nginx-config", "--root", other.Path("www"), "--listen",
                  "127.0.0.1:" + std::to_string(other_port), "--access-log",
                  temp_.Path("nginx/other-access.log")});
  ASSERT_EQ(second.status, 0);
  ASSERT_NO_FATAL_FAILURE(StartNginx(second.output, /*unprivileged=*/true));

  // Ends before the minor number, so each request adds its own: 1 for the changes, -1 or 999 for
  // the whole list.
  const std::string query = "/safebrowsing/update?client=api&version=goog-black-hash:1:";
  std::string upper = key_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(StatusCode(Get(port_, query + "1&apikey=" + key_)), "200");
  EXPECT_EQ(StatusCode(Get(port_, query + "1&apikey=" + upper)), "403") << "keys match exactly";
  // The key file holds "default" in lower case, so this spelling is not an accepted key.
  EXPECT_EQ(StatusCode(Get(port_, query + "1&apikey=DEFAULT")), "403");

  const std::string changes = Get(port_, query + "1&apikey=" + key_);
  // The lifetime follows the rewritten URI: one that ends in "/whole" gets 300 seconds, others 60.
  EXPECT_EQ(Header(changes, "Cache-Control"), "max-age=60");
  EXPECT_FALSE(Header(changes, "Last-Modified").empty());
  const std::string whole = Get(port_, query + "-1&apikey=" + key_);
  EXPECT_EQ(Header(whole, "Cache-Control"), "max-age=300");
  // nginx leaves out Content-Length when it compresses an answer on the fly, so its presence shows
  // that this one was sent as it is.
  EXPECT_FALSE(Header(whole, "Content-Length").empty()) << "plain for a client that does not ask";
  // The hundred URLs also take the list past the 1024 bytes below which this configuration does
  // not compress.
  const std::string gzipped = Get(port_, query + "-1&apikey=" + key_, "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(Header(gzipped, "Content-Encoding"), "gzip");

  // The other configuration answers from its own folder, and takes any key.
  const std::string theirs = Get(other_port, query + "-1&apikey=anything");
  EXPECT_EQ(StatusCode(theirs), "200");
  EXPECT_EQ(theirs.substr(theirs.find("\r\n\r\n") + 4),
            ReadFileBytes(other.Path("www/current/goog-black-hash/whole")));

  // An answer file nginx cannot read is the server's fault, not an unknown list.
  if (::geteuid() == 0 && !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "as root without setpriv, nginx reads every file";
  }
  ASSERT_EQ(::chmod(temp_.Path("www/current/goog-black-hash/whole").c_str(), 0600), 0);
  EXPECT_EQ(StatusCode(Get(port_, query + "-1&apikey=" + key_)), "500");
  // Version 1.999 has no changes file, so the request falls back to the same unreadable whole list
  // and ends the same way.
  EXPECT_EQ(StatusCode(Get(port_, query + "999&apikey=" + key_)), "500");
  // Checked last, because the failed reads above are errors that nginx would log together with the
  // request line, key included.
  for (const char* log : {"nginx/error.log", "nginx/access.log", "nginx/other-access.log"}) {
    EXPECT_EQ(ReadFileBytes(temp_.Path(log)).value_or("").find(key_), std::string::npos) << log;
  }
}

}  // namespace
