// SPDX-License-Identifier: Apache-2.0
// Runs the PelmoStatistic program itself against the web server stand-in on a private X
// display, and looks at what arrived at the server, the exit code, the output, the windows
// on the display and the files under the home folder.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "child_process.h"
#include "loopback.h"
#include "standin_server.h"
#include "temp_folder.h"
#include "tls_certificates.h"
#include "window_watch.h"
#include "xvfb_display.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::kHangGuard;
using pelmo_testing::ListFolder;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::StandinServer;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;
using pelmo_testing::XvfbDisplay;
using Clock = std::chrono::steady_clock;

/// How soon after its timer or a close signal a run ends its visit: the window ends its web
/// process first thing. The program's exit comes later: in the sanitized build the leak check
/// at exit alone takes seconds on a busy machine, so no time is asserted for it.
constexpr double kEndSeconds = 4.0;

/// The pieces of text between the separators.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

/// The child process of pid whose name begins with name, or 0.
pid_t FindChild(pid_t pid, const std::string& name) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const std::string& task : ListFolder(tasks)) {
    for (const std::string& child :
         Split(ReadFileBytes(tasks + "/" + task + "/children").value_or(""), ' ')) {
      if (child.empty()) continue;
      std::string comm = ReadFileBytes("/proc/" + child + "/comm").value_or("");
      if (comm.rfind(name, 0) == 0) return static_cast<pid_t>(std::stoi(child));
    }
  }
  return 0;
}

/// False once the process has ended (reaped or not).
bool Alive(pid_t pid) {
  std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z' &&
         stat[name_end + 2] != 'X';
}

/// A base URL where nothing listens: the port of a stand-in that has been stopped.
std::string BaseUrlOfStoppedServer() {
  std::string error;
  auto server = StandinServer::Start("webserver.py", {"--root", PELMO_STATISTIC_SITE}, &error);
  if (!server) return "http://127.0.0.1:9";
  std::string base_url = server->base_url();
  server->Stop();
  return base_url;
}

/// One run of the program with a private home folder and its own error output file.
class ProgramRun {
 public:
  struct Setup {
    std::vector<std::string> command_tail;
    std::string display;                    ///< empty: DISPLAY unset
    std::string base_url;                   ///< PELMO_BASE_URL
    const StandinServer* server = nullptr;  ///< where the page is asked for, when it is
    std::string ca_file{};                  ///< PELMO_CA_FILE; empty: the system's store alone
  };

  explicit ProgramRun(const Setup& setup)
      : folder_(TempFolder::CreateOrDie()), server_(setup.server) {
    mkdir(folder_.Path("home").c_str(), 0700);
    mkdir(folder_.Path("runtime").c_str(), 0700);
    mkdir(folder_.Path("tmp").c_str(), 0700);
    ChildProcess::Options options;
    options.capture_stdout = true;
    std::string home = folder_.Path("home");
    options.environment = {
        {"HOME", home},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_STATE_HOME", home + "/.local/state"},
        {"XDG_RUNTIME_DIR", folder_.Path("runtime")},
        {"XAUTHORITY", home + "/.Xauthority"},
        {"PELMO_BASE_URL", setup.base_url},
        {"PELMO_CA_FILE", setup.ca_file},
        {"TMPDIR", folder_.Path("tmp")},
    };
    options.unset_environment = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND"};
    if (setup.display.empty()) {
      options.unset_environment.push_back("DISPLAY");
    } else {
      options.environment["DISPLAY"] = setup.display;
    }
    options.stderr_path = folder_.Path("stderr.txt");
    std::vector<std::string> argv = {PELMO_STATISTIC_PATH};
    argv.insert(argv.end(), setup.command_tail.begin(), setup.command_tail.end());
    started_ = Clock::now();
    std::string error;
    process_ = ChildProcess::Start(argv, options, &error);
    EXPECT_TRUE(process_) << error;
  }

  /// Waits for the end; returns the exit status or nullopt when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kHangGuard) {
    if (!process_) return std::nullopt;
    if (!exit_status_) {
      exit_status_ = process_->Wait(timeout);
      if (!exit_status_) return std::nullopt;
      ended_ = Clock::now();
      output_ = process_->ReadAll(std::chrono::seconds(1));
    }
    return exit_status_;
  }

  /// Looks once whether the server has been asked for anything yet, whether the run's web
  /// process has started or ended (noting when each was first seen) and whether the run has
  /// ended; true once the run and its web process have.
  bool Poll() {
    if (!page_asked_ && server_ != nullptr && !server_->RequestLog().empty()) {
      page_asked_ = Clock::now();
    }
    if (web_process_ == 0 && process_ && !exit_status_) {
      web_process_ = FindChild(process_->pid(), "WebKitWebProces");
    } else if (web_process_ != 0 && !visit_ended_ && !Alive(web_process_)) {
      visit_ended_ = Clock::now();
    }
    bool ended = Wait(std::chrono::milliseconds(0)).has_value();
    return ended && (web_process_ == 0 || visit_ended_);
  }
  bool page_asked() const { return page_asked_.has_value(); }
  bool visit_ended() const { return visit_ended_.has_value(); }

  void Signal(int signal_number) {
    signalled_ = Clock::now();
    process_->Signal(signal_number);
  }

  double SecondsRun() const { return std::chrono::duration<double>(ended_ - started_).count(); }
  /// From the signal to the end of the visit (the end of the web process).
  double SecondsToVisitEndAfterSignal() const {
    return std::chrono::duration<double>(*visit_ended_ - signalled_).count();
  }
  /// From the moment the page was first seen asked for to the end of the visit. The page is
  /// asked for only once the window has started its timer, so this is at most the time from
  /// the timer's start, however slow the web process was to start.
  double SecondsToVisitEndAfterPageAsked() const {
    return std::chrono::duration<double>(*visit_ended_ - *page_asked_).count();
  }

  /// Standard output and standard error together.
  std::string Printed() const {
    return output_ + ReadFileBytes(folder_.Path("stderr.txt")).value_or("");
  }

  /// The GL drivers the program's own process has mapped now (the vendor libraries behind EGL
  /// and GLX, DRI drivers, LLVM), one path each. The dispatch libraries (libEGL.so.1...) do
  /// not count: WebKit links them, and they load no driver until a display is opened.
  std::vector<std::string> GlMappedByProgram() const {
    std::vector<std::string> found;
    if (!process_) return found;
    std::string maps = ReadFileBytes("/proc/" + std::to_string(process_->pid()) + "/maps")
                           .value_or("");
    for (const std::string& line : Split(maps, '\n')) {
      for (const char* library : {"/libEGL_", "/libGLX_", "/dri/", "/libLLVM", "/libgallium"}) {
        if (line.find(library) != std::string::npos) {
          found.push_back(line.substr(line.rfind(' ') + 1));
          break;
        }
      }
    }
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }

  /// Whatever the run left in its temporary folder (TMPDIR).
  std::vector<std::string> FilesLeftInTemp() const { return ListFolder(folder_.Path("tmp")); }

  /// Whatever appeared under the home folder, except the system's own caches of its fonts,
  /// graphics shaders and media plug-ins.
  std::vector<std::string> FilesLeftInHome() const {
    std::vector<std::string> found;
    ListTree(folder_.Path("home"), "", &found);
    std::vector<std::string> unexpected;
    for (const std::string& path : found) {
      if (path == ".cache" || path.rfind(".cache/fontconfig", 0) == 0 ||
          path.rfind(".cache/mesa_shader_cache", 0) == 0 ||
          path.rfind(".cache/gstreamer-1.0", 0) == 0) {
        continue;
      }
      unexpected.push_back(path);
    }
    return unexpected;
  }

 private:
  // A file lists as an empty folder, so the walk needs no test for folders.
  static void ListTree(const std::string& folder, const std::string& relative,
                       std::vector<std::string>* found) {
    for (const std::string& name : ListFolder(folder)) {
      std::string child_relative = relative.empty() ? name : relative + "/" + name;
      found->push_back(child_relative);
      ListTree(folder + "/" + name, child_relative, found);
    }
  }

  TempFolder folder_;
  const StandinServer* server_;
  std::optional<ChildProcess> process_;
  Clock::time_point started_, ended_, signalled_;
  std::optional<Clock::time_point> page_asked_;
  pid_t web_process_ = 0;
  std::optional<Clock::time_point> visit_ended_;
  std::optional<int> exit_status_;
  std::string output_;
};

/// Polls the run until it has ended (or kHangGuard has passed), and calls on_asked() as soon as
/// its page is first seen asked for.
template <typename OnPageAsked>
void PollUntilEnded(ProgramRun& run, OnPageAsked on_asked) {
  bool seen = false;
  auto deadline = Clock::now() + kHangGuard;
  while (Clock::now() < deadline) {
    bool ended = run.Poll();
    if (!seen && run.page_asked()) {
      seen = true;
      on_asked();
    }
    if (ended) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Logged(const std::vector<std::string>& log, const std::string& line_start) {
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& line) { return line.rfind(line_start, 0) == 0; });
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line.substr(0, 120) + "\n";
  return text;
}

class PelmoStatisticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    display_ = XvfbDisplay::Start(&error);
    ASSERT_TRUE(display_) << error;
    windows_ = WindowWatch::Start(display_->display(), &error);
    ASSERT_TRUE(windows_) << error;
  }

  StandinServer StartServer(const std::string& root) { return Start("webserver.py", root, {}); }

  /// The counting page tests' own variant of the web server stand-in (testdata/site_server.py:
  /// https, redirects to other origins).
  StandinServer StartSiteServer(const std::string& root,
                                const std::vector<std::string>& extra_arguments = {}) {
    return Start(PELMO_STATISTIC_SITE_SERVER, root, extra_arguments);
  }

  StandinServer Start(const std::string& script, const std::string& root,
                      const std::vector<std::string>& extra_arguments) {
    std::string error;
    std::vector<std::string> arguments = {"--root", root};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    auto server = StandinServer::Start(script, arguments, &error);
    if (!server) {
      // Nothing can run without the stand-in; end the test program with the reason.
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    return std::move(*server);
  }

  std::optional<XvfbDisplay> display_;
  std::optional<WindowWatch> windows_;
};

TEST_F(PelmoStatisticTest, OtherCommandTailsEndAtOnceWithoutWindowOrNetwork) {
  StandinServer server = StartServer(PELMO_STATISTIC_SITE);
  const std::vector<std::vector<std::string>> tails = {
      {},
      {""},
      {"install_mode "},
      {"INSTALL_MODE"},
      {"Login_Mode"},
      {"install_mode", "login_mode"},
      {"login_mode", ""},
      {"ui_mode"},
  };
  for (const auto& tail : tails) {
    std::string shown;
    for (const std::string& word : tail) shown += "[" + word + "]";
    ProgramRun run({tail, display_->display(), server.base_url()});
    EXPECT_EQ(run.Wait(), 0) << shown;
    EXPECT_LT(run.SecondsRun(), 5.0) << shown;
    EXPECT_EQ(run.Printed(), "") << shown;
    EXPECT_EQ(run.FilesLeftInHome(), std::vector<std::string>()) << shown;
  }
  EXPECT_EQ(server.RequestLog(), std::vector<std::string>());
  EXPECT_EQ(windows_->CreatedWindowCount(), 0);
}

/// A private X server that refuses every client: it asks for an authorization cookie that
/// nobody else has. The server's reason for refusing reaches the client, and Xlib writes it to
/// standard error.
struct RefusingDisplay {
  TempFolder folder = TempFolder::CreateOrDie();
  std::optional<XvfbDisplay> server;
  std::string display;

  bool Start(std::string* error) {
    // One authority file entry: any address and display, MIT-MAGIC-COOKIE-1, 16 bytes.
    auto field = [](const std::string& bytes) {
      return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size())} +
             bytes;
    };
    std::string entry = std::string("\xff\xff", 2) + field("") + field("") +
                        field("MIT-MAGIC-COOKIE-1") + field("never-handed-out");
    if (!WriteFileBytes(folder.Path("authority"), entry)) {
      *error = "cannot write the authority file";
      return false;
    }
    server = XvfbDisplay::Start(error, {"-auth", folder.Path("authority")});
    if (!server) return false;
    display = server->display();
    return true;
  }
};

TEST_F(PelmoStatisticTest, WithoutDisplayTheRunEndsWithZero) {
  StandinServer server = StartServer(PELMO_STATISTIC_SITE);
  RefusingDisplay refusing;
  std::string error;
  ASSERT_TRUE(refusing.Start(&error)) << error;
  // No DISPLAY at all, a display where no server listens, and one that refuses the connection.
  for (const std::string& display : {std::string(), std::string(":64999"), refusing.display}) {
    for (const char* word : {"install_mode", "login_mode"}) {
      ProgramRun run({{word}, display, server.base_url()});
      EXPECT_EQ(run.Wait(), 0) << word << " on [" << display << "]";
      EXPECT_EQ(run.Printed(), "") << word << " on [" << display << "]";
      EXPECT_EQ(run.FilesLeftInHome(), std::vector<std::string>()) << word;
    }
  }
  EXPECT_EQ(server.RequestLog(), std::vector<std::string>());
}

TEST_F(PelmoStatisticTest, VisitsThePageHiddenAndEndsWithTwoAfterSevenSeconds) {
  StandinServer install_server = StartServer(PELMO_STATISTIC_SITE);
  StandinServer login_server = StartServer(PELMO_STATISTIC_SITE);
  StandinServer hanging_server = StartServer(PELMO_STATISTIC_SITE);
  struct Case {
    const char* what;
    const char* word;
    std::string base_url;
    const StandinServer* server;
    std::vector<std::string> expected_requests;  // beginnings of log lines
  };
  const std::vector<Case> cases = {
      {"install",
       "install_mode",
       install_server.base_url(),
       &install_server,
       {"GET /tj.html 200", "GET /counter.js 200", "GET /logo.gif 200",
        "GET /count.gif?via=image&event=install&visibility=hidden 200",
        "POST /count.gif?via=beacon&event=install&visibility=hidden 200"}},
      {"login",
       "login_mode",
       login_server.base_url(),
       &login_server,
       {"GET /tj1.html 200", "GET /counter.js 200", "GET /logo.gif 200",
        "GET /count.gif?via=image&event=login&visibility=hidden 200",
        "POST /count.gif?via=beacon&event=login&visibility=hidden 200"}},
      {"page never finishes",
       "login_mode",
       hanging_server.base_url() + "/_hang",
       &hanging_server,
       {"GET /_hang/tj1.html hang"}},
      {"server down", "install_mode", BaseUrlOfStoppedServer(), nullptr, {}},
  };
  // One run at a time: side by side, the runs' sanitized start-ups would slow each other's web
  // process, and the page has only the seven seconds.
  for (const Case& c : cases) {
    ProgramRun run({{c.word}, display_->display(), c.base_url, c.server});
    // A window that is never shown draws nothing: the program loads no GL driver, also once
    // its web process has started and asked for the page.
    std::vector<std::string> gl_when_asked;
    PollUntilEnded(run, [&] { gl_when_asked = run.GlMappedByProgram(); });
    EXPECT_EQ(gl_when_asked, std::vector<std::string>()) << c.what;
    // Timer and page do not wait for each other: never before seven seconds after the start,
    // and soon after the timer, which runs from before the page is asked for; the
    // never-finishing page (answered only when its server stops, after the test) does not hold
    // the run. How long the start-up takes does not matter.
    EXPECT_EQ(run.Wait(std::chrono::milliseconds(0)), 2) << c.what;
    EXPECT_GE(run.SecondsRun(), 7.0) << c.what;
    EXPECT_EQ(run.Printed(), "") << c.what;
    EXPECT_EQ(run.FilesLeftInHome(), std::vector<std::string>()) << c.what;
    if (c.server == nullptr) continue;
    EXPECT_TRUE(run.visit_ended()) << c.what;
    if (run.page_asked() && run.visit_ended()) {
      EXPECT_LT(run.SecondsToVisitEndAfterPageAsked(), 7.0 + kEndSeconds)
          << c.what << " (run " << run.SecondsRun() << " s)";
    }
    std::vector<std::string> log = c.server->RequestLog();
    for (const std::string& expected : c.expected_requests) {
      EXPECT_TRUE(Logged(log, expected)) << c.what << ": no \"" << expected << "\" in\n"
                                         << Joined(log);
    }
  }
  EXPECT_EQ(windows_->ShownWindows(), std::vector<std::string>());
}

TEST_F(PelmoStatisticTest, CloseSignalEndsTheRunAtOnceWithTwo) {
  struct Case {
    const char* what;
    int signal_number;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const Case& c : cases) {
    StandinServer server = StartServer(PELMO_STATISTIC_SITE);
    ProgramRun run({{"install_mode"}, display_->display(), server.base_url(), &server});
    // Once its page is asked for, the run's window exists and its seven seconds have begun, so
    // the run is signalled as soon as its request is seen: an end of the visit within a few
    // seconds of the signal is then the signal's doing, not the timer's. However long the
    // start-up takes, the wait for the request is not a measure.
    PollUntilEnded(run, [&] { run.Signal(c.signal_number); });
    ASSERT_TRUE(run.page_asked()) << c.what << ": the page was never asked for";
    EXPECT_EQ(run.Wait(std::chrono::milliseconds(0)), 2) << c.what;
    ASSERT_TRUE(run.visit_ended()) << c.what;
    EXPECT_LT(run.SecondsToVisitEndAfterSignal(), kEndSeconds)
        << c.what << " (run " << run.SecondsRun() << " s)";
    EXPECT_EQ(run.Printed(), "") << c.what;
    EXPECT_EQ(run.FilesLeftInHome(), std::vector<std::string>()) << c.what;
  }
  EXPECT_EQ(windows_->ShownWindows(), std::vector<std::string>());
}

TEST_F(PelmoStatisticTest, PageCanNeitherSaveFilesNorShowDialogs) {
  // A counting page gone wrong: it keeps a cookie and local and database storage, saves a file
  // through a download link, asks to print, navigates to a file the view cannot show and shows
  // an alert.
  TempFolder site = TempFolder::CreateOrDie();
  ASSERT_TRUE(WriteFileBytes(site.Path("tj.html"), R"(<!DOCTYPE html>
<html><body>
<a id="save" href="package.zip" download="saved.zip">save</a>
<script>
document.cookie = "visitor=1; max-age=31536000";
localStorage.setItem("visitor", "1");
indexedDB.open("visits").onupgradeneeded = function (event) {
  event.target.result.createObjectStore("visits").put(1, "visitor");
};
new Image().src = "count.gif?stored=" + (localStorage.getItem("visitor") === "1");
document.getElementById("save").click();
setTimeout(function () {
  window.print();
  new Image().src = "count.gif?after=print";
  setTimeout(function () {
    location.href = "package.zip?navigated=1";
    alert("counted");
  }, 300);
}, 300);
</script>
</body></html>
)"));
  ASSERT_TRUE(WriteFileBytes(site.Path("package.zip"),
                             std::string("PK\x05\x06", 4) + std::string(18, '\0')));
  ASSERT_TRUE(WriteFileBytes(site.Path("count.gif"), "GIF89a"));
  StandinServer server = StartServer(site.path());

  ProgramRun run({{"install_mode"}, display_->display(), server.base_url()});
  EXPECT_EQ(run.Wait(), 2);
  std::vector<std::string> log = server.RequestLog();
  EXPECT_TRUE(Logged(log, "GET /count.gif?stored=true 200")) << Joined(log);
  // The script went on after the print request, so no print dialog held it up.
  EXPECT_TRUE(Logged(log, "GET /count.gif?after=print 200")) << Joined(log);
  EXPECT_EQ(windows_->ShownWindows(), std::vector<std::string>());
  EXPECT_EQ(run.FilesLeftInHome(), std::vector<std::string>());
  EXPECT_EQ(run.Printed(), "");
}

/// The prefix of the site stand-in's path that redirects to another address.
std::string RedirectTo(const std::string& url) {
  std::string encoded;
  for (char c : url) {
    if (c == ':' || c == '/') {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
      encoded += escape;
    } else {
      encoded += c;
    }
  }
  return "/_elsewhere/" + encoded;
}

TEST_F(PelmoStatisticTest, HttpsPageCountsOnlyWhenItsCertificateVerifies) {
  std::string error;
  const auto trusted = pelmo_testing::LoopbackServerCertificate::Create(&error);
  ASSERT_TRUE(trusted) << error;
  const auto other = pelmo_testing::LoopbackServerCertificate::Create(&error);
  ASSERT_TRUE(other) << error;
  const std::vector<std::string> tls = {"--tls-cert", trusted->certificate(), "--tls-key",
                                        trusted->key()};
  auto https_url = [](const std::string& host, const StandinServer& server) {
    return "https://" + host + ":" + std::to_string(server.port());
  };

  // Verified against the CA file: the visit counts as over http.
  {
    StandinServer server = StartSiteServer(PELMO_STATISTIC_SITE, tls);
    ProgramRun run({{"install_mode"},
                    display_->display(),
                    https_url("127.0.0.1", server),
                    &server,
                    trusted->ca_file()});
    EXPECT_EQ(run.Wait(), 2);
    std::vector<std::string> log = server.RequestLog();
    for (const char* expected :
         {"GET /tj.html 200", "GET /counter.js 200",
          "GET /count.gif?via=image&event=install&visibility=hidden 200",
          "POST /count.gif?via=beacon&event=install&visibility=hidden 200"}) {
      EXPECT_TRUE(Logged(log, expected)) << "no \"" << expected << "\" in\n" << Joined(log);
    }
    EXPECT_EQ(run.Printed(), "");
    EXPECT_EQ(run.FilesLeftInTemp(), std::vector<std::string>());
  }

  // Each of these fails in the TLS handshake, before any request, or at the redirect away from
  // https: the server logs nothing (or only the redirect) and the plain server never hears of
  // the run. The runs go side by side, since none needs its seven seconds.
  StandinServer plain = StartSiteServer(PELMO_STATISTIC_SITE);
  struct Case {
    const char* what;
    std::string host;
    std::string path;
    std::string ca_file;
    bool redirect_asked;
  };
  const std::vector<Case> cases = {
      {"authority unknown to the system's store", "127.0.0.1", "", "", false},
      {"CA file of another authority", "127.0.0.1", "", other->ca_file(), false},
      {"host name not in the certificate", "localhost", "", trusted->ca_file(), false},
      {"redirect from https to http", "127.0.0.1", RedirectTo(plain.base_url()), trusted->ca_file(),
       true},
  };
  std::vector<StandinServer> servers;
  std::vector<std::unique_ptr<ProgramRun>> runs;
  while (servers.size() < cases.size())
    servers.push_back(StartSiteServer(PELMO_STATISTIC_SITE, tls));
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.push_back(std::make_unique<ProgramRun>(
        ProgramRun::Setup{{"install_mode"},
                          display_->display(),
                          https_url(cases[i].host, servers[i]) + cases[i].path,
                          &servers[i],
                          cases[i].ca_file}));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(runs[i]->Wait(), 2) << c.what;
    EXPECT_EQ(runs[i]->Printed(), "") << c.what;
    EXPECT_EQ(runs[i]->FilesLeftInTemp(), std::vector<std::string>()) << c.what;
    std::vector<std::string> log = servers[i].RequestLog();
    EXPECT_EQ(Logged(log, "GET /_elsewhere/"), c.redirect_asked) << c.what << "\n" << Joined(log);
    EXPECT_FALSE(Logged(log, "GET /tj.html")) << c.what << "\n" << Joined(log);
  }
  EXPECT_EQ(plain.RequestLog(), std::vector<std::string>());
  EXPECT_EQ(windows_->ShownWindows(), std::vector<std::string>());
}

TEST_F(PelmoStatisticTest, CountingPageReachesNothingBeyondItsOrigin) {
  // Another port of the same loopback address: whatever the page tries, no connection may
  // reach it (the kernel queues one even though nobody accepts it).
  int other_port = 0;
  int listener = ListenOnLoopback(&other_port);
  ASSERT_GE(listener, 0);
  const std::string other = "http://127.0.0.1:" + std::to_string(other_port);
  const std::string alias = "http://localhost:" + std::to_string(other_port);

  // A counting page gone hostile: every way a page has to make a request, towards the other
  // port, under its address and a name for it, from the page, its frames and its workers,
  // through a redirect of its own origin, and a navigation of the whole page. It counts on
  // its own origin before and after.
  std::string page = R"(<!DOCTYPE html>
<html><head>
<link rel="stylesheet" href="OTHER/style.css">
<link rel="prefetch" href="OTHER/prefetch">
<link rel="preload" as="image" href="OTHER/preload.gif">
<link rel="preconnect" href="OTHER">
<script src="OTHER/script.js"></script>
<style>body { background-image: url("OTHER/background.gif"); }</style>
</head><body>
<img src="OTHER/image.gif">
<img src="ALIAS/alias.gif">
<img src="REDIRECT/redirected.gif">
<iframe src="OTHER/frame.html"></iframe>
<iframe srcdoc="<img src='OTHER/srcdoc.gif'>"></iframe>
<video src="OTHER/video.webm" autoplay muted></video>
<form id="form" method="post" action="OTHER/form" target="sink"><input name="a" value="1"></form>
<iframe name="sink"></iframe>
<script>
var other = "OTHER";
function probe(f) { try { f(); } catch (e) {} }
probe(function () { fetch(other + "/fetch", {mode: "no-cors"}).catch(function () {}); });
probe(function () { var x = new XMLHttpRequest(); x.open("GET", other + "/xhr"); x.send(); });
probe(function () { navigator.sendBeacon(other + "/beacon", "x"); });
probe(function () { new WebSocket(other.replace("http", "ws") + "/socket"); });
probe(function () { new EventSource(other + "/events"); });
probe(function () { new Worker("worker.js"); });
probe(function () { navigator.serviceWorker.register("service-worker.js").catch(function () {}); });
probe(function () { document.getElementById("form").submit(); });
probe(function () { window.open(other + "/popup"); });
new Image().src = "count.gif?probed=1";
setTimeout(function () {
  location.href = other + "/navigated";
  setTimeout(function () { new Image().src = "count.gif?stayed=1"; }, 1000);
}, 1000);
</script>
</body></html>
)";
  std::string worker = R"(fetch("OTHER/worker").catch(function () {});)";
  std::string service_worker =
      R"(self.addEventListener("install", function () { fetch("OTHER/service-worker"); });)";
  auto fill_in = [&](std::string text) {
    for (const auto& [word, value] : std::vector<std::pair<std::string, std::string>>{
             {"REDIRECT", RedirectTo(other)}, {"OTHER", other}, {"ALIAS", alias}}) {
      for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
        text.replace(at, word.size(), value);
        at += value.size();
      }
    }
    return text;
  };
  TempFolder site = TempFolder::CreateOrDie();
  ASSERT_TRUE(WriteFileBytes(site.Path("tj.html"), fill_in(page)));
  ASSERT_TRUE(WriteFileBytes(site.Path("worker.js"), fill_in(worker)));
  ASSERT_TRUE(WriteFileBytes(site.Path("service-worker.js"), fill_in(service_worker)));
  ASSERT_TRUE(WriteFileBytes(site.Path("count.gif"), "GIF89a"));
  StandinServer server = StartSiteServer(site.path());

  ProgramRun run({{"install_mode"}, display_->display(), server.base_url(), &server});
  EXPECT_EQ(run.Wait(), 2);
  std::vector<std::string> log = server.RequestLog();
  // The page ran its probes (the redirect was asked for), and it was still there after its
  // attempt to navigate away.
  for (const char* expected : {"GET /tj.html 200", "GET /_elsewhere/",
                               "GET /count.gif?probed=1 200", "GET /count.gif?stayed=1 200"}) {
    EXPECT_TRUE(Logged(log, expected)) << "no \"" << expected << "\" in\n" << Joined(log);
  }
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a connection reached the other port";
  close(listener);
  EXPECT_EQ(windows_->ShownWindows(), std::vector<std::string>());
  EXPECT_EQ(run.FilesLeftInHome(), std::vector<std::string>());
  EXPECT_EQ(run.FilesLeftInTemp(), std::vector<std::string>());
}

}  // namespace
