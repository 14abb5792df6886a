// SPDX-License-Identifier: Apache-2.0
// Vetrin_Update through the real library: the `vetrin` host tool and libvetrin.so are copied into
// a folder of their own and run against the local list service.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "hash_list.h"
#include "list_file.h"
#include "list_index.h"
#include "list_table.h"
#include "lookup_expressions.h"
#include "loopback.h"
#include "standin_server.h"
#include "temp_folder.h"
#include "tls_certificates.h"
#include "vetrin_host_folder.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::FileExists;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::StandinServer;
using pelmo_testing::TempFolder;
using pelmo_testing::TestCertificateAuthority;
using pelmo_testing::WriteFileBytes;

const std::string kKey = "test-key-0123456789";
const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "fedcba9876543210fedcba9876543210";
const std::string kC = "00000000000000000000000000000000";
const std::string kD = "ffffffffffffffffffffffffffffffff";

struct Version {
  int number;
  std::vector<std::string> add;
  std::vector<std::string> remove = {};
};

std::string JsonTexts(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (const auto& text : texts) json += (json.size() > 1 ? ", \"" : "\"") + text + "\"";
  return json + "]";
}

/// The service's lists file: each list name with its versions.
std::string ListsJson(const std::vector<std::pair<std::string, std::vector<Version>>>& lists) {
  std::string json = "{";
  for (const auto& [name, versions] : lists) {
    if (json.size() > 1) json += ",\n";
    json += "\"" + name + "\": [";
    for (size_t i = 0; i < versions.size(); ++i) {
      json += (i ? ", " : "") + std::string("{\"version\": ") + std::to_string(versions[i].number) +
              ", \"add\": " + JsonTexts(versions[i].add) +
              ", \"remove\": " + JsonTexts(versions[i].remove) + "}";
    }
    json += "]";
  }
  return json + "}\n";
}

/// A hash text of its own for the list at index list of kLists.
std::string TextOf(size_t list) {
  char text[33];
  std::snprintf(text, sizeof text, "%032zx", 0xa11 + list);
  return text;
}

/// The service's lists file with each list of kLists and the versions that versions_of gives
/// for its index; a list given no versions is left out (the service refuses it).
template <typename VersionsOf>
std::string AllListsJson(VersionsOf versions_of) {
  std::vector<std::pair<std::string, std::vector<Version>>> lists;
  for (size_t i = 0; i < kListCount; ++i) {
    std::vector<Version> versions = versions_of(i);
    if (!versions.empty()) lists.emplace_back(kLists[i].name, std::move(versions));
  }
  return ListsJson(lists);
}

/// Every list at version 1 with its own text.
std::string OneVersionEach() {
  return AllListsJson([](size_t i) { return std::vector<Version>{{1, {TextOf(i)}}}; });
}

/// The first list at version 5 with kA and kB (with a change: then at 6, kA removed and kD
/// added), every other list at version 7 with its own text.
std::string ExampleLists(bool first_changed = false) {
  return AllListsJson([&](size_t i) {
    if (i > 0) return std::vector<Version>{{7, {TextOf(i)}}};
    if (!first_changed) return std::vector<Version>{{5, {kA, kB}}};
    return std::vector<Version>{{5, {kA, kB}}, {6, {kD}, {kA}}};
  });
}

struct ListContent {
  int32_t major = 0;
  int32_t minor = 0;
  std::string name;
  std::vector<std::string> texts;
  bool operator==(const ListContent& o) const {
    return major == o.major && minor == o.minor && name == o.name && texts == o.texts;
  }
};

std::ostream& operator<<(std::ostream& out, const ListContent& list) {
  out << list.name << " " << list.major << "." << list.minor << " {";
  for (const auto& text : list.texts) out << " " << text;
  return out << " }";
}

/// What the list at index i holds after ExampleLists(first_changed).
ListContent ExampleContent(size_t i, bool first_changed = false) {
  if (i > 0) return {1, 7, kLists[i].name, {TextOf(i)}};
  return first_changed ? ListContent{1, 6, kLists[0].name, {kB, kD}}
                       : ListContent{1, 5, kLists[0].name, {kA, kB}};
}

/// The version parameter of each list of kLists in turn, with the minor version minor_of gives.
template <typename MinorOf>
std::vector<std::string> EachListsVersion(MinorOf minor_of) {
  std::vector<std::string> versions;
  for (size_t i = 0; i < kListCount; ++i) {
    versions.push_back(std::string(kLists[i].name) + ":1:" + std::to_string(minor_of(i)));
  }
  return versions;
}

/// A list service on 127.0.0.1 whose answer for the black list repeats "+X" and "-X" of one
/// text, then adds it once more: the list ends with one text however long the answer. The
/// other lists get that one text. The answer is written as it goes, never held whole.
class RepeatingListService {
 public:
  RepeatingListService(const std::string& text, long repeats) : text_(text), repeats_(repeats) {
    listener_ = ListenOnLoopback(&port_);
    if (listener_ < 0) ADD_FAILURE() << "cannot listen";
    thread_ = std::thread([this] { Serve(); });
  }
  ~RepeatingListService() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    for (int connection; (connection = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      const size_t name = request.find("version=") + 8;
      const std::string list = request.substr(name, request.find(':', name) - name);
      std::string piece = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[" + list + " 1.1]\n";
      const std::string pair = "+" + text_ + "\n-" + text_ + "\n";
      for (long i = list == "goog-black-hash" ? repeats_ : 0; i > 0; --i) {
        piece += pair;
        if (piece.size() >= (64 << 10) && !Send(connection, piece)) break;
      }
      piece += "+" + text_ + "\n\n";
      Send(connection, piece);
      ::close(connection);
    }
  }
  static bool Send(int connection, std::string& bytes) {
    const bool sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(bytes.size());
    bytes.clear();
    return sent;
  }

  std::string text_;
  long repeats_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class UpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFileBytes(work_.Path("apikey"), kKey + "\n"));
  }

  /// Starts the list service with the lists; `extra` are further arguments.
  void StartService(const std::string& lists_json, std::vector<std::string> extra = {}) {
    ASSERT_TRUE(WriteFileBytes(work_.Path("lists.json"), lists_json));
    std::vector<std::string> arguments = {"--lists", work_.Path("lists.json"), "--apikey-file",
                                          work_.Path("apikey")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::string error;
    service_ = StandinServer::Start("list_service.py", arguments, &error);
    ASSERT_TRUE(service_) << error;
    host_ = service_->host_and_port();
  }

  void Publish(const std::string& lists_json) {
    ASSERT_TRUE(WriteFileBytes(work_.Path("lists.json"), lists_json));
  }

  /// Runs the tool with the arguments; returns what it printed.
  std::string RunTool(const std::vector<std::string>& arguments, std::optional<std::string> key) {
    return Run("vetrin", arguments, key);
  }

  struct ProgramRun {
    int status = -1;
    std::string output;  ///< standard output
    std::string errors;  ///< standard error
  };

  /// Runs a host program of the install folder with the arguments.
  ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                        std::optional<std::string> key) {
    ChildProcess::Options options;
    options.environment = environment_;
    options.environment["VETRIN_SERVICE_HOST"] = host_;
    if (key) {
      options.environment["VETRIN_API_KEY"] = *key;
    } else {
      options.unset_environment.push_back("VETRIN_API_KEY");
    }
    options.capture_stdout = true;
    options.stderr_path = work_.Path("stderr.txt");
    std::vector<std::string> argv = {install_.Path(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string error;
    auto child = ChildProcess::Start(argv, options, &error);
    EXPECT_TRUE(child) << error;
    ProgramRun run;
    if (!child) return run;
    run.output = child->ReadAll(std::chrono::seconds(60));
    run.status = child->Wait(std::chrono::seconds(60)).value_or(-1);
    run.errors = ReadFileBytes(work_.Path("stderr.txt")).value_or("");
    return run;
  }

  /// Runs a host program that is to succeed; returns what it printed.
  std::string Run(const std::string& program, const std::vector<std::string>& arguments,
                  std::optional<std::string> key) {
    const ProgramRun run = RunProgram(program, arguments, key);
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    return run.output;
  }

  std::string Update(std::optional<std::string> key = kKey) { return RunTool({"update"}, key); }

  /// `vetrin update` where a list is not to be brought up to date: it ends with status 1.
  ProgramRun FailingUpdate(std::optional<std::string> key = kKey) {
    ProgramRun run = RunProgram("vetrin", {"update"}, key);
    EXPECT_EQ(run.status, 1) << run.output << run.errors;
    return run;
  }

  std::string DataPath(const std::string& list) const {
    return install_.Path("gsb/" + list + ".dat");
  }

  /// The data files of kLists that exist in gsb/.
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> files;
    for (const ListInfo& list : kLists) {
      if (FileExists(install_.Path("gsb/") + list.file)) files.push_back(list.file);
    }
    return files;
  }

  /// Expects every list as OneVersionEach() has it.
  void ExpectOneVersionEach() const {
    for (size_t i = 0; i < kListCount; ++i) {
      EXPECT_EQ(Stored(kLists[i].short_name), (ListContent{1, 1, kLists[i].name, {TextOf(i)}}));
    }
  }

  /// The content of a data file, or nullopt when it is missing or does not parse.
  std::optional<ListContent> Stored(const std::string& list) const {
    const auto bytes = ReadFileBytes(DataPath(list));
    if (!bytes) return std::nullopt;
    HashData2 record;
    std::string error;
    if (!ParseListFile(*bytes, &record, &error)) return std::nullopt;
    ListContent content{record.majorVersion, record.minorVersion, record.name, {}};
    record.hashes.ForEach([&](std::string_view text) { content.texts.emplace_back(text); });
    return content;
  }

  /// The version parameters the service saw, in order.
  std::vector<std::string> RequestedVersions() const {
    std::vector<std::string> versions;
    for (const std::string& line : service_->RequestLog()) {
      const size_t start = line.find("&version=");
      const size_t end = line.find(' ', start);
      versions.push_back(start == std::string::npos ? line
                                                    : line.substr(start + 9, end - start - 9));
    }
    return versions;
  }

  /// The host's folder; its gsb/ is left to the first update.
  TempFolder install_ = pelmo_testing::MakeVetrinHostFolder(
      {VETRIN_TOOL_PATH, VETRIN_LIBRARY_PATH, VETRIN_HOST_PATH}, false);
  TempFolder work_ = TempFolder::CreateOrDie();
  std::optional<StandinServer> service_;
  std::string host_;
  /// Further environment variables of the programs run; their data folder is gsb/ beside them.
  std::map<std::string, std::string> environment_ =
      pelmo_testing::VetrinDataFolderEnvironment(install_.path());
};

TEST_F(UpdateRunTest, WholeListsFirstThenTheChangesPlainAndChunked) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "plain");
    std::filesystem::remove_all(install_.Path("gsb"));
    std::vector<std::string> extra;
    if (chunked) extra = {"--chunked", "--chunk-size", "7"};
    StartService(ExampleLists(), extra);

    const std::string output = Update();
    EXPECT_EQ(output.find(kKey), std::string::npos);
    for (size_t i = 0; i < kListCount; ++i) {
      EXPECT_EQ(Stored(kLists[i].short_name), ExampleContent(i));
    }

    Publish(ExampleLists(true));
    Update();
    for (size_t i = 0; i < kListCount; ++i) {
      EXPECT_EQ(Stored(kLists[i].short_name), ExampleContent(i, true));
      EXPECT_FALSE(FileExists(DataPath(kLists[i].short_name) + ".tmp"));
    }

    std::vector<std::string> versions = EachListsVersion([](size_t) { return -1; });
    for (const std::string& version : EachListsVersion([](size_t i) { return i == 0 ? 5 : 7; })) {
      versions.push_back(version);
    }
    EXPECT_EQ(RequestedVersions(), versions);
    // Only the Host line goes with the request, with the service's port (the stand-in refuses
    // a Host line without it).
    for (const std::string& line : service_->RequestLog()) {
      EXPECT_EQ(line.substr(line.find('\t')), "\tHost: " + host_) << line;
    }
    service_->Stop();
  }
}

TEST_F(UpdateRunTest, WithoutTheServiceMakesTheFolderAndChangesNoFile) {
  StartService(ListsJson({}));
  service_->Stop();  // the port is closed now
  FailingUpdate();
  EXPECT_TRUE(std::filesystem::is_directory(install_.Path("gsb")));
  EXPECT_TRUE(DataFiles().empty());

  const std::string stored =
      "22 serialization::archive 4 0 0 1 3 15 goog-black-hash 0 0 1 0 32 " + kA;
  ASSERT_TRUE(WriteFileBytes(DataPath("black"), stored));
  FailingUpdate();
  EXPECT_EQ(ReadFileBytes(DataPath("black")), stored);
  EXPECT_EQ(DataFiles(), (std::vector<std::string>{"black.dat"}));
}

TEST_F(UpdateRunTest, AFailedExchangeStillUpdatesTheOtherLists) {
  // The lists' saves finish after the last exchange: a list refused before or after another
  // that was accepted leaves that one saved all the same.
  for (size_t refused = 0; refused < kListCount; ++refused) {
    SCOPED_TRACE(kLists[refused].name);
    std::filesystem::remove_all(install_.Path("gsb"));
    // The service does not know the refused list.
    StartService(AllListsJson([&](size_t i) {
      return i == refused ? std::vector<Version>{} : std::vector<Version>{{2, {TextOf(i)}}};
    }));
    std::filesystem::create_directory(install_.Path("gsb"));
    const std::string stored = "22 serialization::archive 4 0 0 1 3 " +
                               std::to_string(std::strlen(kLists[refused].name)) + " " +
                               kLists[refused].name + " 0 0 1 0 32 " + kA;
    ASSERT_TRUE(WriteFileBytes(DataPath(kLists[refused].short_name), stored));
    const ProgramRun run = FailingUpdate();
    EXPECT_NE(run.errors.find(std::string(kLists[refused].short_name) +
                              " list was not brought up to date"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(ReadFileBytes(DataPath(kLists[refused].short_name)), stored);
    for (size_t i = 0; i < kListCount; ++i) {
      if (i == refused) continue;
      EXPECT_EQ(run.errors.find(kLists[i].short_name), std::string::npos) << run.errors;
      EXPECT_EQ(Stored(kLists[i].short_name), (ListContent{1, 2, kLists[i].name, {TextOf(i)}}));
      EXPECT_FALSE(FileExists(DataPath(kLists[i].short_name) + ".tmp"));
    }
    EXPECT_EQ(RequestedVersions(),
              EachListsVersion([&](size_t i) { return i == refused ? 3 : -1; }));
    service_->Stop();
  }
}

TEST_F(UpdateRunTest, ChangesApplyToTheDataFileWhateverItsIndex) {
  // The update reads the black list through its index only while that index was made from
  // the data file; the changes from 5 to 6 (kA out, kD in) apply to what the data file holds,
  // which also holds kC, unlike the whole list at 6.
  const ListContent changed{1, 6, kLists[0].name, {kC, kB, kD}};
  HashData2 at_five;
  at_five.name = kLists[0].name;
  at_five.minorVersion = 5;
  for (const std::string& text : {kA, kB, kC}) at_five.hashes.insert(text);
  HashData2 other = at_five;  // another record, whose index must not be read for the data file
  other.hashes.erase(kC);
  struct Case {
    const char* what;
    std::function<void(const std::string& data)> prepare;
  };
  const Case cases[] = {
      {"current index", [&](const std::string& data) { ASSERT_TRUE(SaveListFile(data, at_five)); }},
      {"no index",
       [&](const std::string& data) {
         ASSERT_TRUE(SaveListFile(data, at_five));
         ASSERT_EQ(::unlink(ListIndexPath(data).c_str()), 0);
       }},
      {"index of an earlier data file",
       [&](const std::string& data) {
         ASSERT_TRUE(SaveListFile(data, other));
         ASSERT_TRUE(WriteFileBytes(data + ".new", FormatListFile(at_five)));
         ASSERT_EQ(std::rename((data + ".new").c_str(), data.c_str()), 0);
       }},
      {"damaged index",
       [&](const std::string& data) {
         ASSERT_TRUE(SaveListFile(data, at_five));
         ASSERT_EQ(::truncate(ListIndexPath(data).c_str(), 100), 0);
       }},
  };
  StartService(ExampleLists(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(install_.Path("gsb"));
    std::filesystem::create_directory(install_.Path("gsb"));
    c.prepare(DataPath("black"));
    Update();
    EXPECT_EQ(Stored("black"), changed);
    // The index saved with it is the updated list's.
    HashData2 indexed;
    struct stat data;
    ASSERT_EQ(::stat(DataPath("black").c_str(), &data), 0);
    ASSERT_EQ(MapListIndex(ListIndexPath(DataPath("black")), data, &indexed),
              ListIndexLoad::kMapped);
    EXPECT_EQ(indexed.minorVersion, changed.minor);
    EXPECT_EQ(indexed.hashes.size(), changed.texts.size());
  }
}

TEST_F(UpdateRunTest, TheKeyComesFromTheEnvironmentElseFromTheKeyFile) {
  StartService(OneVersionEach());
  FailingUpdate("wrong-key");
  EXPECT_TRUE(DataFiles().empty());

  const size_t requests = service_->RequestLog().size();
  const ProgramRun keyless = FailingUpdate(std::nullopt);  // no key at all: nothing is asked
  EXPECT_FALSE(FileExists(DataPath("black")));
  EXPECT_EQ(service_->RequestLog().size(), requests);
  EXPECT_NE(keyless.errors.find("apikey does not exist"), std::string::npos) << keyless.errors;

  ASSERT_TRUE(WriteFileBytes(install_.Path("gsb/apikey"), kKey + "\r\n"));
  const std::string output = Update(std::nullopt);
  ExpectOneVersionEach();
  EXPECT_EQ(output.find(kKey), std::string::npos);
}

// VETRIN_DATA_FOLDER moves the lists and the key file out of gsb/ beside the host; the checks
// read the lists from there too.
TEST_F(UpdateRunTest, TheDataFolderSettingHoldsTheListsAndTheKeyFile) {
  StartService(ListsJson({}));
  const std::string hashes = RunTool({"hashes", "http://listed.example/"}, kKey);
  const std::string listed_hash = hashes.substr(0, hashes.find('\t'));
  service_->Stop();
  StartService(AllListsJson([&](size_t i) {
    return std::vector<Version>{{i == 0 ? 3 : 4, {i == 0 ? listed_hash : TextOf(i)}}};
  }));

  const std::string folder = work_.Path("lists");  // made by the update (one level)
  environment_["VETRIN_DATA_FOLDER"] = folder;
  FailingUpdate(std::nullopt);  // its key file is not there yet
  ASSERT_TRUE(WriteFileBytes(folder + "/apikey", kKey + "\n"));
  Update(std::nullopt);
  for (const ListInfo& list : kLists) EXPECT_TRUE(FileExists(folder + "/" + list.file));
  EXPECT_FALSE(FileExists(install_.Path("gsb")));
  EXPECT_EQ(RunTool({"check", "http://listed.example/"}, kKey), "listed\thttp://listed.example/\n");
  EXPECT_EQ(RunTool({"load"}, kKey), "1\n");

  // Empty: the build's folder, which is gsb/ beside the host unless the build names one (that
  // one holds the machine's own lists, so it is left alone here).
  if (*VETRIN_DATA_FOLDER_DEFAULT == '\0') {
    environment_["VETRIN_DATA_FOLDER"] = "";
    EXPECT_EQ(RunProgram("vetrin", {"load"}, kKey).output, "0\n");
  }
}

// A list whose data file could not be replaced is skipped before its request: no download is
// wasted, and the tool ends with status 1 saying why. As root the folder is made unusable by a
// regular file in its path, which no permission lets anyone pass.
TEST_F(UpdateRunTest, AListThatCouldNotBeSavedIsSkippedWithoutARequest) {
  StartService(OneVersionEach());
  ASSERT_TRUE(WriteFileBytes(work_.Path("file"), "not a folder"));
  environment_["VETRIN_DATA_FOLDER"] = work_.Path("file/lists");
  ProgramRun run = FailingUpdate();
  EXPECT_TRUE(service_->RequestLog().empty());
  for (const ListInfo& list : kLists) {
    EXPECT_NE(run.errors.find(std::string("the ") + list.short_name +
                              " list was not brought up to date: " +
                              "skipped, the data file could not be saved: cannot write in " +
                              work_.Path("file/lists/")),
              std::string::npos)
        << run.errors;
  }

  if (geteuid() == 0) return;  // root writes into any folder below
  environment_["VETRIN_DATA_FOLDER"] = install_.Path("gsb");
  std::filesystem::create_directory(install_.Path("gsb"));
  const std::string stored =
      "22 serialization::archive 4 0 0 1 3 15 goog-black-hash 0 0 1 0 32 " + kA;
  ASSERT_TRUE(WriteFileBytes(DataPath("black"), stored));
  ASSERT_EQ(chmod(install_.Path("gsb").c_str(), 0555), 0);
  run = FailingUpdate();
  ASSERT_EQ(chmod(install_.Path("gsb").c_str(), 0755), 0);
  EXPECT_TRUE(service_->RequestLog().empty());
  EXPECT_NE(run.errors.find("cannot write in " + install_.Path("gsb/") + ": Permission denied"),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(ReadFileBytes(DataPath("black")), stored);
  EXPECT_EQ(std::filesystem::directory_iterator(install_.Path("gsb"))->path().filename(),
            "black.dat");
}

// A maintainer's diagnostic log (off unless named) gets each list's outcome with the reason of a
// failure; neither it nor standard error ever shows the key.
TEST_F(UpdateRunTest, FailuresGiveTheirReasonsOnStandardErrorAndInTheDiagnosticLog) {
  StartService(OneVersionEach());
  const std::string log = work_.Path("diagnostic.log");
  environment_["VETRIN_DIAGNOSTIC_LOG"] = log;
  const std::string wrong_key = "wrong-key-kept-secret";
  const ProgramRun run = FailingUpdate(wrong_key);
  const std::string logged = ReadFileBytes(log).value_or("");
  for (const std::string& text : {run.errors, logged}) {
    EXPECT_NE(text.find("HTTP status 403"), std::string::npos) << text;
    EXPECT_EQ(text.find(wrong_key), std::string::npos) << text;
  }
  for (const ListInfo& list : kLists) {
    EXPECT_NE(logged.find(std::string("update of ") + list.name + ": not updated: "),
              std::string::npos)
        << logged;
  }
  struct stat info;
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const ProgramRun updated = RunProgram("vetrin", {"update"}, kKey);
  EXPECT_EQ(updated.status, 0);
  EXPECT_EQ(updated.errors, "");
  for (const ListInfo& list : kLists) {
    EXPECT_NE(ReadFileBytes(log).value_or("").find(std::string("update of ") + list.name +
                                                   ": updated "),
              std::string::npos);
  }
  EXPECT_EQ(ReadFileBytes(log).value_or("").find(kKey), std::string::npos);
}

// Under systemd, standard error is the journal: a list not brought up to date is logged as a
// warning, so that a failing service shows in `journalctl -p warning`. In a terminal or a file
// the text has no prefix.
TEST_F(UpdateRunTest, AFailedUpdateIsAWarningInTheJournal) {
  StartService(OneVersionEach());
  const std::string plain = FailingUpdate("wrong-key").errors;
  EXPECT_EQ(plain.rfind("vetrin: the black list was not brought up to date", 0), 0u) << plain;

  // The stand-in journal is the file that takes standard error (it is truncated, not replaced).
  const std::string journal = work_.Path("stderr.txt");
  struct stat info {};
  ASSERT_EQ(stat(journal.c_str(), &info), 0);
  environment_["JOURNAL_STREAM"] = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  const std::string journalled = FailingUpdate("wrong-key").errors;
  EXPECT_EQ(journalled.rfind("<4>vetrin: the black list was not brought up to date", 0), 0u)
      << journalled;
  for (size_t i = 1; i < kListCount; ++i) {
    EXPECT_NE(journalled.find(std::string("\n<4>vetrin: the ") + kLists[i].short_name + " list"),
              std::string::npos)
        << journalled;
  }
}

// Root's update of a data folder that belongs to another user (the service's shared lists)
// would leave root's lists there: it is refused before anything is asked or written.
TEST_F(UpdateRunTest, RootDoesNotUpdateAnotherUsersDataFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the data folder to another user";
  StartService(OneVersionEach());
  ASSERT_EQ(::mkdir(install_.Path("gsb").c_str(), 0755), 0);
  ASSERT_EQ(::chown(install_.Path("gsb").c_str(), 65534, 65534), 0);
  const ProgramRun run = FailingUpdate(kKey);
  EXPECT_NE(run.errors.find("systemctl start vetrin-update.service"), std::string::npos)
      << run.errors;
  EXPECT_TRUE(service_->RequestLog().empty());
  EXPECT_FALSE(FileExists(DataPath("black")));
  ASSERT_EQ(::chown(install_.Path("gsb").c_str(), 0, 0), 0);
  Update(kKey);
  ExpectOneVersionEach();
}

// An answer that adds and removes one text over and over keeps the list at one text: the
// update's memory must stay with the list, not grow with the answer's lines. Peak resident
// memory of a host's Vetrin_Update against 600,000 such pairs is compared with one against a
// single pair, in the same test.
TEST_F(UpdateRunTest, AnAnswerRepeatingOneTextKeepsUpdateMemoryAtTheListsSize) {
  // Freed memory is reused at once under AddressSanitizer too, as in a plain build.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  environment_["ASAN_OPTIONS"] = (sanitizer_options && *sanitizer_options
                                      ? std::string(sanitizer_options) + ":"
                                      : std::string()) +
                                 "quarantine_size_mb=0";
  environment_["VETRIN_DATA_FOLDER"] = work_.Path("lists");
  auto peak_kb = [&](long repeats) {
    RepeatingListService service(kA, repeats);
    host_ = service.address();
    const std::string output = Run("exports_test_host", {"update", "peak-memory"}, kKey);
    long kb = -1;
    EXPECT_EQ(std::sscanf(output.c_str(), "update\npeak-memory %ld", &kb), 1) << output;
    HashData2 stored;
    std::string error;
    EXPECT_TRUE(ParseListFile(ReadFileBytes(work_.Path("lists/black.dat")).value_or(""), &stored,
                              &error))
        << error;
    EXPECT_EQ(stored.hashes.size(), 1u);
    EXPECT_TRUE(stored.hashes.contains(kA));
    std::filesystem::remove_all(work_.Path("lists"));
    return kb;
  };
  const long single = peak_kb(1);
  const long repeated = peak_kb(600000);
  // The bounded log and its sorted copy take 3 MB; AddressSanitizer's allocator keeps freed
  // blocks in caches of its own and adds red zones, so a sanitized build is given twice the room.
  // A log that grows with the answer takes about 80 MB more.
#ifdef __SANITIZE_ADDRESS__
  constexpr long kRoomKb = 12 * 1024;
#else
  constexpr long kRoomKb = 6 * 1024;
#endif
  EXPECT_LT(repeated - single, kRoomKb) << "one pair: " << single << " kB, repeated: " << repeated
                                          << " kB";
}

TEST_F(UpdateRunTest, ChecksSeeTheUpdatedLists) {
  // The hash text of the host expression of a URL, as the checks compute it.
  StartService(ListsJson({}));
  const std::string hashes = RunTool({"hashes", "http://listed.example/"}, kKey);
  const std::string listed_hash = hashes.substr(0, hashes.find('\t'));
  ASSERT_EQ(listed_hash.size(), 32u) << hashes;
  service_->Stop();

  // The second list holds the URL; a change then removes it.
  auto lists = [&](bool removed) {
    return AllListsJson([&](size_t i) {
      if (i != 1) return std::vector<Version>{{1, {TextOf(i)}}};
      if (!removed) return std::vector<Version>{{4, {listed_hash, kB}}};
      return std::vector<Version>{{4, {listed_hash, kB}}, {5, {}, {listed_hash}}};
    });
  };
  StartService(lists(false));
  Update();
  EXPECT_EQ(RunTool({"check", "http://listed.example/", "http://clean.example/"}, kKey),
            "listed\thttp://listed.example/\nclean\thttp://clean.example/\n");

  Publish(lists(true));
  Update();
  EXPECT_EQ(RunTool({"check", "http://listed.example/"}, kKey), "clean\thttp://listed.example/\n");
}

// Within one host process: Vetrin_Update writes newer files, yet a slot that holds hashes keeps
// answering from them until Vetrin_LoadData reloads it; a slot without hashes loads its new file
// at the next check.
TEST_F(UpdateRunTest, OneHostSeesUpdatedFilesThroughTheNextLoadOrAnEmptySlot) {
  auto site_hash = [](const std::string& url) {
    std::deque<std::string> hashes;
    EXPECT_TRUE(BuildUrlHashes(url, hashes));
    return hashes.empty() ? std::string() : hashes.front();
  };
  const std::string old_url = "http://old.example/", new_url = "http://new.example/",
                    malware_url = "http://malware.example/";
  // The first list holds the old URL; the others start without hash texts.
  const std::vector<Version> black = {{1, {site_hash(old_url)}}};
  const std::vector<Version> others = {{1, {}}};
  StartService(AllListsJson([&](size_t i) { return i == 0 ? black : others; }));
  Update();
  ASSERT_TRUE(Stored("malware"));
  // Loads compare whole seconds: the first files are dated back so that files written later
  // in this test count as newer, whatever second it is.
  namespace fs = std::filesystem;
  for (const ListInfo& list : kLists)
    fs::last_write_time(DataPath(list.short_name),
                        fs::last_write_time(DataPath(list.short_name)) - std::chrono::hours(1));

  const Version black_next{2, {site_hash(new_url)}, {site_hash(old_url)}};
  const Version others_next{2, {site_hash(malware_url)}, {}};
  Publish(AllListsJson([&](size_t i) {
    return i == 0 ? std::vector<Version>{black[0], black_next}
                  : std::vector<Version>{others[0], others_next};
  }));
  EXPECT_EQ(Run("exports_test_host",
                {"load",   "check", old_url, "check", new_url, "check",     malware_url,  //
                 "update",                                                                //
                 "check",  old_url, "check", new_url, "check", malware_url,               //
                 "load",   "check", old_url, "check", new_url, "check",     malware_url},
                kKey),
            "load 1\ncheck 1\ncheck 0\ncheck 0\n"
            "update\n"
            "check 1\ncheck 0\ncheck 1\n"
            "load 1\ncheck 0\ncheck 1\ncheck 1\n");
  EXPECT_EQ(Stored("black"), (ListContent{1, 2, "goog-black-hash", {site_hash(new_url)}}));
  std::vector<std::string> versions = EachListsVersion([](size_t) { return -1; });
  for (const std::string& version : EachListsVersion([](size_t) { return 1; })) {
    versions.push_back(version);
  }
  EXPECT_EQ(RequestedVersions(), versions);
}

// A browser checks URLs on one thread while Vetrin_Update runs on another, under a named
// locale. With the lists absent every check makes the user's locale global, while the update
// reads its answers by the characters' classes: each must hold the locale whose facets it uses
// (AddressSanitizer reported a freed facet here). The service sends 3,000 lines slowly, so the
// checks run all through both exchanges; the second run starts with the lists present.
TEST_F(UpdateRunTest, ChecksOverlapTheUpdateUnderANamedLocale) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    char text[33];
    std::snprintf(text, sizeof text, "%08x%024d", i * 2654435761u, i);
    texts.push_back(text);
  }
  std::deque<std::string> hashes;
  const std::string listed_url = "http://listed.example/";
  ASSERT_TRUE(BuildUrlHashes(listed_url, hashes));
  texts.push_back(hashes.front());
  StartService(AllListsJson([&](size_t) { return std::vector<Version>{{1, texts}}; }),
               {"--slow", "4096:0.02"});
  environment_["LC_ALL"] = "C.UTF-8";

  // Lists absent: checks give 0 until the black list's file is written, then load it.
  std::string output = Run("exports_test_host", {"overlap", listed_url, "check", listed_url}, kKey);
  long zeros = 0, ones = 0;
  ASSERT_EQ(std::sscanf(output.c_str(), "overlap %ld %ld", &zeros, &ones), 2) << output;
  EXPECT_GT(zeros, 0) << output;
  EXPECT_NE(output.find("\ncheck 1\n"), std::string::npos) << output;
  ASSERT_TRUE(Stored("black"));
  EXPECT_EQ(Stored("black")->texts.size(), texts.size());

  // Lists present and loaded: every check during the update lists the URL.
  Publish(AllListsJson(
      [&](size_t i) { return std::vector<Version>{{1, texts}, {2, {}, {texts[i]}}}; }));
  output = Run("exports_test_host", {"load", "overlap", listed_url}, kKey);
  ASSERT_EQ(std::sscanf(output.c_str(), "load 1\noverlap %ld %ld", &zeros, &ones), 2) << output;
  EXPECT_EQ(zeros, 0) << output;
  EXPECT_GT(ones, 0) << output;
  EXPECT_EQ(Stored("black")->minor, 2);
}

// Over https the tool takes the lists only from a service whose certificate chains to the CA
// file setting (or the system's store) and names the host it was asked for. Each refusal ends
// cleanly, with its reason on standard error and in the diagnostic log, before any request.
TEST_F(UpdateRunTest, HttpsUpdatesOnlyFromAVerifiedService) {
  std::string error;
  auto authority = TestCertificateAuthority::Create("Vetrin test CA", &error);
  if (!authority && !FileExists("/usr/bin/openssl")) GTEST_SKIP() << error;
  ASSERT_TRUE(authority) << error;
  auto stranger = TestCertificateAuthority::Create("Vetrin stranger CA", &error);
  ASSERT_TRUE(stranger) << error;
  const auto local = authority->Issue("localhost", "DNS:localhost,IP:127.0.0.1", &error);
  ASSERT_TRUE(local) << error;
  const auto elsewhere = authority->Issue("elsewhere", "DNS:elsewhere.example", &error);
  ASSERT_TRUE(elsewhere) << error;
  const std::string lists = ExampleLists();
  const std::vector<std::string> tls = {"--tls-cert", local->certificate_path, "--tls-key",
                                        local->key_path};
  const std::string log = work_.Path("diagnostic.log");
  environment_["VETRIN_DIAGNOSTIC_LOG"] = log;

  for (const char* name : {"localhost", "127.0.0.1"}) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(name) + (chunked ? " chunked" : " plain"));
      std::filesystem::remove_all(install_.Path("gsb"));
      std::vector<std::string> extra = tls;
      if (chunked) extra.insert(extra.end(), {"--chunked", "--chunk-size", "1000"});
      StartService(lists, extra);
      host_ = "https://" + std::string(name) + ":" + std::to_string(service_->port());
      environment_["VETRIN_CA_FILE"] = authority->certificate_path();
      Update();
      for (size_t i = 0; i < kListCount; ++i) {
        EXPECT_EQ(Stored(kLists[i].short_name), ExampleContent(i));
      }
      ASSERT_EQ(service_->RequestLog().size(), kListCount);
      EXPECT_NE(service_->RequestLog()[0].find(
                    "\tHost: " + std::string(name) + ":" + std::to_string(service_->port())),
                std::string::npos);
    }
  }

  const struct {
    const char* what;
    std::vector<std::string> service_arguments;
    std::string scheme_and_name;
    std::string ca_file;  // empty: the system's store
    std::string reason;
  } refusals[] = {
      {"a certificate for another name",
       {"--tls-cert", elsewhere->certificate_path, "--tls-key", elsewhere->key_path},
       "https://localhost",
       authority->certificate_path(),
       "the certificate of localhost (PORT) was refused: hostname mismatch"},
      {"a certificate for another address",
       {"--tls-cert", elsewhere->certificate_path, "--tls-key", elsewhere->key_path},
       "https://127.0.0.1",
       authority->certificate_path(),
       "the certificate of 127.0.0.1 (PORT) was refused: IP address mismatch"},
      {"an unknown authority", tls, "https://localhost", stranger->certificate_path(),
       "the certificate of localhost (PORT) was refused: unable to get local issuer certificate"},
      {"an authority the system's store does not hold", tls, "https://localhost", "",
       "the certificate of localhost (PORT) was refused: unable to get local issuer certificate"},
      {"a plain http service behind an https setting", {}, "https://127.0.0.1",
       authority->certificate_path(), "the TLS handshake with 127.0.0.1 (PORT) failed: "},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    std::filesystem::remove_all(install_.Path("gsb"));
    std::filesystem::remove(log);
    StartService(lists, refusal.service_arguments);
    const std::string port = std::to_string(service_->port());
    host_ = refusal.scheme_and_name + ":" + port;
    environment_["VETRIN_CA_FILE"] = refusal.ca_file;
    const ProgramRun run = FailingUpdate();
    std::string reason = refusal.reason;
    reason.replace(reason.find("PORT"), 4, port);
    const std::string logged = ReadFileBytes(log).value_or("");
    for (const ListInfo& list : kLists) {
      EXPECT_NE(run.errors.find(std::string("the ") + list.short_name +
                                " list was not brought up to date: " + reason),
                std::string::npos)
          << run.errors;
    }
    EXPECT_NE(logged.find("update of goog-black-hash: not updated: " + reason), std::string::npos)
        << logged;
    EXPECT_EQ(run.errors.find(kKey), std::string::npos);
    EXPECT_TRUE(service_->RequestLog().empty());
    EXPECT_TRUE(DataFiles().empty());
  }
}

// With VETRIN_UPDATE_TIMEOUT a service that says nothing, or drips its answer a byte at a time,
// ends each exchange at the deadline as a failed update, the lists as they were. The time is
// checked only from below (the deadline, not an error, ended it); the upper bound is the
// generous wait for a program that does not end.
TEST_F(UpdateRunTest, TheDeadlineEndsASilentOrDrippingService) {
  const std::string stored =
      "22 serialization::archive 4 0 0 1 3 15 goog-black-hash 0 0 1 0 32 " + kA;
  const std::string lists = ExampleLists();
  const std::string log = work_.Path("diagnostic.log");
  environment_["VETRIN_DIAGNOSTIC_LOG"] = log;
  environment_["VETRIN_UPDATE_TIMEOUT"] = "2";
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "one byte every 3 seconds");
    std::filesystem::create_directories(install_.Path("gsb"));
    ASSERT_TRUE(WriteFileBytes(DataPath("black"), stored));
    std::filesystem::remove(log);
    // Silent: a socket that listens but never accepts; the system completes the connection.
    int port = 0;
    const int listener = silent ? ListenOnLoopback(&port) : -1;
    if (silent) {
      ASSERT_GE(listener, 0);
      host_ = "127.0.0.1:" + std::to_string(port);
    } else {
      StartService(lists, {"--slow", "1:3"});
    }
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = FailingUpdate();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (listener >= 0) ::close(listener);
    EXPECT_GE(elapsed, std::chrono::seconds(2) * kListCount);  // an exchange of two seconds each
    const std::string logged = ReadFileBytes(log).value_or("");
    for (const ListInfo& list : kLists) {
      EXPECT_NE(run.errors.find(std::string("the ") + list.short_name +
                                " list was not brought up to date: the exchange "
                                "with 127.0.0.1 (" + host_.substr(10) +
                                ") did not finish within 2 seconds"),
                std::string::npos)
          << run.errors;
      EXPECT_NE(logged.find(std::string("update of ") + list.name +
                            ": not updated: the exchange with"),
                std::string::npos)
          << logged;
    }
    EXPECT_EQ(ReadFileBytes(DataPath("black")), stored);
    EXPECT_EQ(DataFiles(), (std::vector<std::string>{"black.dat"}));
  }
}

}  // namespace
