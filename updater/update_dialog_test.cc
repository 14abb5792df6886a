// SPDX-License-Identifier: Apache-2.0
// The update dialog of the real program, on a private X display, against the web server
// stand-in. The program prints what its widgets show and takes commands through the FIFO named
// by PELMO_UPDATE_DIALOG_CONTROL.
#include "update_dialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "profile.h"
#include "standin_server.h"
#include "temp_folder.h"
#include "user_texts.h"
#include "xvfb_display.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::FileExists;
using pelmo_testing::kHangGuard;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::StandinServer;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;
using pelmo_testing::XvfbDisplay;
using std::chrono::seconds;

std::set<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names = pelmo_testing::ListFolder(folder);
  return {names.begin(), names.end()};
}

// The lines that the program prints for the dialog's text and buttons.
std::string TextLine(const char* text) {
  return std::string("text ") + text;
}
std::string OkButtonLine() {
  return std::string("button ") + kOkButtonText + " enabled default";
}
std::string CancelButtonLine() {
  return std::string("button ") + kCancelButtonText + " enabled";
}

// The dialog at rest showing text: what "state" answers, and what follows "opened".
std::vector<std::string> StateLines(const char* text) {
  return {std::string("caption ") + kDialogCaption, "resizable 0", "icon 48x48", TextLine(text),
          "progress 0", OkButtonLine(), CancelButtonLine()};
}

// A text after which the dialog changes no more until it is told to: the check has ended.
bool IsFinalTextLine(const std::string& line) {
  for (const char* text : {kVersionFileFailedText, kOfferRefusedText, kUpToDateText,
                           kDownloadedText, kDownloadFailedText, kPackageManagedText}) {
    if (line == TextLine(text)) return true;
  }
  return false;
}

std::string PackageBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31) ^ (i >> 9));
  return bytes;
}

TEST(DialogUnitsTest, ConvertAsTheDialogFontGives) {
  const struct {
    DialogRect units, pixels;
  } cases[] = {
      {{0, 0, 272, 62}, {0, 0, 408, 93}},
      {{215, 7, 50, 16}, {323, 11, 75, 24}},
      {{20, 31, 186, 14}, {30, 47, 279, 21}},
      {{20, 14, 181, 8}, {30, 21, 272, 12}},
  };
  for (const auto& c : cases) {
    DialogRect pixels = DialogUnitsToPixels(c.units);
    EXPECT_EQ(pixels.x, c.pixels.x);
    EXPECT_EQ(pixels.y, c.pixels.y);
    EXPECT_EQ(pixels.width, c.pixels.width);
    EXPECT_EQ(pixels.height, c.pixels.height);
  }
}

class UpdateDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto display = XvfbDisplay::Start(&error);
    ASSERT_TRUE(display) << error;
    display_.emplace(std::move(*display));
    auto server = StandinServer::Start("webserver.py", {"--root", www_.path()}, &error);
    ASSERT_TRUE(server) << error;
    server_.emplace(std::move(*server));

    auto program = ReadFileBytes(PELMO_UPDATE_PROGRAM);
    ASSERT_TRUE(program);
    ASSERT_TRUE(WriteFileBytes(install_.Path("PelmoUpdate"), *program));
    ASSERT_EQ(chmod(install_.Path("PelmoUpdate").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(install_.Path("Resource").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(runtime_.Path("control").c_str(), 0600), 0);
  }

  void TearDown() override {
    if (control_fd_ >= 0) close(control_fd_);
  }

  std::string Url(const std::string& path) const { return server_->base_url() + path; }

  void WriteConfig(const std::string& url, const std::string& local_version) {
    ASSERT_TRUE(WriteFileBytes(install_.Path("Resource/Update.cfg"),
                               "[Update]\nUrl=" + url + "\nVesion=" + local_version + "\n"));
  }

  void ServeVersionFile(const std::string& version, const std::string& package_url) {
    ASSERT_TRUE(WriteFileBytes(www_.Path("UpdateConfig.cfg"),
                               "[UpdateInfo]\nVesion=" + version + "\nUrl=" + package_url + "\n"));
  }

  /// Starts "PelmoUpdate ui_mode" and waits until its window is up.
  void StartDialog() {
    ChildProcess::Options options;
    options.capture_stdout = true;
    options.environment = {{"DISPLAY", display_->display()},
                           {"GDK_BACKEND", "x11"},
                           {"NO_AT_BRIDGE", "1"},
                           {"GSETTINGS_BACKEND", "memory"},
                           {"XDG_RUNTIME_DIR", runtime_.path()},
                           {"PELMO_UPDATE_TEST_LOCK_FOLDER", runtime_.path()},
                           {"PELMO_BASE_URL", server_->base_url()},
                           {"PELMO_UPDATE_DIALOG_CONTROL", runtime_.Path("control")}};
    options.environment.insert(extra_environment_.begin(), extra_environment_.end());
    options.unset_environment = {"WAYLAND_DISPLAY"};
    std::string error;
    auto child = ChildProcess::Start({install_.Path("PelmoUpdate"), "ui_mode"}, options, &error);
    ASSERT_TRUE(child) << error;
    program_.emplace(std::move(*child));
    Mark();
    ASSERT_TRUE(WaitForLine("opened"));
    // The program holds the FIFO open from before "opened" on.
    control_fd_ = open(runtime_.Path("control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(control_fd_, 0);
  }

  void Send(const std::string& command) {
    std::string line = command + "\n";
    ASSERT_EQ(write(control_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  /// The next line of output, kept in lines_.
  std::optional<std::string> NextLine(seconds timeout = kHangGuard) {
    auto line = program_->ReadLine(timeout);
    if (line) lines_.push_back(*line);
    return line;
  }

  /// The first line since the last Mark() that satisfies accept, reading more output while
  /// there is none yet. Gives up a few seconds after the program ended (a helper that inherited
  /// its output may keep the pipe open), and after the hang guard.
  template <typename Accept>
  std::optional<std::string> WaitFor(Accept accept) {
    for (size_t i = mark_; i < lines_.size(); ++i) {
      if (accept(lines_[i])) return lines_[i];
    }
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto asked = std::chrono::steady_clock::now();
      if (auto line = NextLine(seconds(1))) {
        if (accept(*line)) return line;
        continue;
      }
      if (!program_->Running()) {
        // What the program wrote before it ended is in the pipe already.
        while (auto line = NextLine(seconds(2))) {
          if (accept(*line)) return line;
        }
        return std::nullopt;
      }
      // The output closed while the program still runs: it ends soon.
      if (std::chrono::steady_clock::now() - asked < seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return std::nullopt;
  }

  /// Later waits look only at output that comes after this point.
  void Mark() { mark_ = lines_.size(); }

  bool WaitForLine(const std::string& wanted) {
    return WaitFor([&](const std::string& line) { return line == wanted; }).has_value();
  }

  /// Waits for the dialog to show text. Fails as soon as it shows another text that ends the
  /// check, since nothing changes after that until a command comes.
  bool WaitForText(const char* text) {
    const std::string wanted = TextLine(text);
    auto line = WaitFor(
        [&](const std::string& line) { return line == wanted || IsFinalTextLine(line); });
    return line == wanted;
  }

  /// The lines of a "state" answer (seven lines, from "caption" to the second button).
  std::vector<std::string> State() {
    Mark();
    Send("state");
    std::vector<std::string> state;
    if (!WaitFor([](const std::string& line) { return line.rfind("caption ", 0) == 0; })) {
      return state;
    }
    state.push_back(lines_.back());
    for (int i = 0; i < 6; ++i) {
      auto line = NextLine();
      if (!line) break;
      state.push_back(*line);
    }
    return state;
  }

  /// Waits for the program to end after the dialog closed and checks its exit.
  void ExpectEnded(const std::string& why) {
    EXPECT_TRUE(WaitForLine("closed " + why));
    EXPECT_TRUE(WaitForLine("ended"));
    EXPECT_EQ(program_->Wait(kHangGuard), 0);
  }

  bool Requested(const std::string& target) const {
    for (const std::string& line : server_->RequestLog()) {
      if (line.rfind("GET " + target + " ", 0) == 0) return true;
    }
    return false;
  }

  /// Waits until the stand-in has received a request for target.
  bool WaitForRequest(const std::string& target) const {
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!Requested(target)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string Output() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

  TempFolder install_ = TempFolder::CreateOrDie();
  TempFolder runtime_ = TempFolder::CreateOrDie();
  TempFolder www_ = TempFolder::CreateOrDie();
  std::optional<XvfbDisplay> display_;
  std::optional<StandinServer> server_;
  std::optional<ChildProcess> program_;
  std::map<std::string, std::string> extra_environment_;  ///< for the program, beside the above
  int control_fd_ = -1;
  std::vector<std::string> lines_;
  size_t mark_ = 0;
};

TEST_F(UpdateDialogTest, OpensAndTellsThatNothingIsNewer) {
  WriteConfig(Url("/UpdateConfig.cfg"), "1.0.0.2");
  ServeVersionFile("1.0.0.2", Url("/update.zip"));
  StartDialog();

  // What "opened" is followed by: the window as it opens, before the check starts.
  std::vector<std::string> opened;
  for (int i = 0; i < 7; ++i) opened.push_back(NextLine().value_or(""));
  EXPECT_EQ(opened, StateLines(kDialogOpenedText));
  EXPECT_TRUE(WaitForLine("client 408x93")) << Output();
  EXPECT_TRUE(WaitForText(kFetchingVersionFileText)) << Output();
  EXPECT_TRUE(WaitForText(kUpToDateText)) << Output();

  EXPECT_EQ(State(), StateLines(kUpToDateText));
  Send("default");  // Enter: the default button, OK
  ExpectEnded("ok");

  EXPECT_FALSE(Requested("/update.zip"));
  EXPECT_EQ(FolderEntries(install_.path()), (std::set<std::string>{"PelmoUpdate", "Resource"}));
}

TEST_F(UpdateDialogTest, APackageManagedInstallationPointsToThePackageManager) {
  WriteConfig(Url("/UpdateConfig.cfg"), "1.0.0.1");
  ServeVersionFile("2.0.0.0", Url("/update.zip"));
  ASSERT_TRUE(WriteFileBytes(install_.Path("Resource/package-managed"), ""));
  StartDialog();
  EXPECT_TRUE(WaitForText(kPackageManagedText)) << Output();
  EXPECT_EQ(State(), StateLines(kPackageManagedText));
  Send("ok");
  ExpectEnded("ok");
  EXPECT_TRUE(server_->RequestLog().empty());
  EXPECT_EQ(FolderEntries(install_.path()), (std::set<std::string>{"PelmoUpdate", "Resource"}));
}

TEST_F(UpdateDialogTest, DownloadsANewerVersionWithProgressAndHandsItOver) {
  const std::string package = PackageBytes(400000);
  ASSERT_TRUE(WriteFileBytes(www_.Path("update.zip"), package));
  WriteConfig(Url("/UpdateConfig.cfg"), "1.0.0.1");
  ServeVersionFile("1.2", Url("/_throttle/200000/update.zip"));
  StartDialog();

  EXPECT_TRUE(WaitForText(kDownloadingText)) << Output();
  auto partway = WaitFor([](const std::string& line) {
    if (line.rfind("progress ", 0) != 0) return false;
    int percent = std::stoi(line.substr(9));
    return percent > 0 && percent < 100;
  });
  EXPECT_TRUE(partway) << Output();
  EXPECT_TRUE(WaitForText(kDownloadedText)) << Output();
  EXPECT_TRUE(WaitForLine("progress 100")) << Output();
  Send("ok");
  ExpectEnded("ok");

  EXPECT_EQ(ReadFileBytes(install_.Path("update.zip")), package);
  EXPECT_EQ(ReadProfileText("Update", "IsCopy", "", install_.Path("update.tmp")), "1");
  EXPECT_EQ(ReadProfileText("Update", "Vesion", "", install_.Path("update.tmp")), "1.2.2.2");
  EXPECT_EQ(FolderEntries(install_.path()),
            (std::set<std::string>{"PelmoUpdate", "Resource", "update.zip", "update.tmp"}));
}

TEST_F(UpdateDialogTest, PackageDownloadFailure) {
  WriteConfig(Url("/UpdateConfig.cfg"), "1.0.0.1");
  ServeVersionFile("2.0.0.0", Url("/_status/404/update.zip"));
  StartDialog();
  EXPECT_TRUE(WaitForText(kDownloadingText)) << Output();
  EXPECT_TRUE(WaitForText(kDownloadFailedText)) << Output();
  Send("cancel");
  ExpectEnded("cancel");
  EXPECT_EQ(FolderEntries(install_.path()), (std::set<std::string>{"PelmoUpdate", "Resource"}));
}

TEST_F(UpdateDialogTest, UnreachableServerShowsTheMessageBox) {
  std::string error;
  auto gone = StandinServer::Start("webserver.py", {"--root", www_.path()}, &error);
  ASSERT_TRUE(gone) << error;
  WriteConfig(gone->base_url() + "/UpdateConfig.cfg", "1.0.0.1");
  gone->Stop();
  StartDialog();

  EXPECT_TRUE(WaitForLine(std::string("message ") + kDialogCaption + " " +
                          kVersionFileFailedText + " owned modal"))
      << Output();
  EXPECT_TRUE(WaitForText(kVersionFileFailedText)) << Output();
  Send("message-ok");
  EXPECT_TRUE(WaitForLine("message closed")) << Output();
  auto state = State();
  ASSERT_EQ(state.size(), 7u) << Output();
  EXPECT_EQ(state[5], OkButtonLine());
  EXPECT_EQ(state[6], CancelButtonLine());
  Send("close");  // the window's close button
  ExpectEnded("close");
  EXPECT_EQ(FolderEntries(install_.path()), (std::set<std::string>{"PelmoUpdate", "Resource"}));
}

// The reason of a failed check reaches the maintainer's diagnostic log once the dialog ends.
TEST_F(UpdateDialogTest, AFailedCheckTellsWhyInTheDiagnosticLog) {
  const std::string log = runtime_.Path("diagnostic.log");
  extra_environment_["PELMO_UPDATE_DIAGNOSTIC_LOG"] = log;
  WriteConfig(Url("/UpdateConfig.cfg"), "1.0.0.1");
  ServeVersionFile("2.0.0.0", Url("/_status/404/update.zip"));
  StartDialog();
  EXPECT_TRUE(WaitForText(kDownloadFailedText)) << Output();
  Send("ok");
  ExpectEnded("ok");
  const std::string line = ReadFileBytes(log).value_or("");
  EXPECT_NE(line.find(" ui_mode: package: "), std::string::npos) << line;
  EXPECT_NE(line.find("404"), std::string::npos) << line;
}

// With the maker's key, an offer the maker did not sign is refused: the dialog says that no
// check could be made (not "already the latest version"), with no message box, and the log
// says why.
TEST_F(UpdateDialogTest, ARefusedOfferTellsThatNoCheckWasMade) {
  const std::string log = runtime_.Path("diagnostic.log");
  extra_environment_["PELMO_UPDATE_DIAGNOSTIC_LOG"] = log;
  extra_environment_["PELMO_PACKAGE_PUBLIC_KEY"] = TestKey().public_hex;
  WriteConfig(Url("/UpdateConfig.cfg"), "1.0.0.2");
  ServeVersionFile("1.0.0.2", Url("/update.zip"));
  StartDialog();
  EXPECT_TRUE(WaitForText(kOfferRefusedText)) << Output();
  EXPECT_EQ(State(), StateLines(kOfferRefusedText));
  Send("ok");
  ExpectEnded("ok");
  EXPECT_EQ(Output().find("message "), std::string::npos) << Output();
  const std::string line = ReadFileBytes(log).value_or("");
  EXPECT_NE(line.find(" ui_mode: server version file refused: the offer is not signed"),
            std::string::npos)
      << line;
  EXPECT_FALSE(Requested("/update.zip"));
}

// Each way of closing, at a moment when a worker still runs: the program ends at once, the
// download is abandoned and no file is left behind.
TEST_F(UpdateDialogTest, ClosingAtAnyMomentAbandonsTheWork) {
  const struct {
    const char* command;
    const char* why;
    bool during_download;  // else while the server version file is still awaited
  } cases[] = {
      {"cancel", "cancel", true},
      {"escape", "cancel", true},
      {"close", "close", false},
      {"ok", "ok", false},
  };
  ASSERT_TRUE(WriteFileBytes(www_.Path("update.zip"), PackageBytes(3000000)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    lines_.clear();
    if (c.during_download) {
      WriteConfig(Url("/UpdateConfig.cfg"), "1.0.0.1");
      ServeVersionFile("2.0.0.0", Url("/_throttle/100000/update.zip"));
    } else {
      WriteConfig(Url("/_hang/UpdateConfig.cfg"), "1.0.0.1");
    }
    StartDialog();
    if (c.during_download) {
      EXPECT_TRUE(WaitFor([](const std::string& line) {
        return line.rfind("progress ", 0) == 0 && line != "progress 0";
      })) << Output();
    } else {
      EXPECT_TRUE(WaitForText(kFetchingVersionFileText)) << Output();
      EXPECT_TRUE(WaitForRequest("/_hang/UpdateConfig.cfg"));
    }
    Send(c.command);
    ExpectEnded(c.why);
    EXPECT_EQ(FolderEntries(install_.path()), (std::set<std::string>{"PelmoUpdate", "Resource"}))
        << Output();
    close(control_fd_);
    control_fd_ = -1;
    program_.reset();
  }
}

}  // namespace
