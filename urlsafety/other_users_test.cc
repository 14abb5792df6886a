// SPDX-License-Identifier: Apache-2.0
// Another local user who can write the data folder (the system's vetrin account against root),
// or who shares a folder with the sticky bit, plants links and files at the names `vetrin
// update` writes. The running user's files stay byte for byte, and each list is updated or
// skipped with a reason.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "list_table.h"
#include "other_user.h"
#include "standin_server.h"
#include "temp_folder.h"
#include "vetrin_host_folder.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::LockHeldBy;
using pelmo_testing::OtherUser;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::RunAs;
using pelmo_testing::StandinServer;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

const std::string kKey = "test-key-0123456789";
constexpr char kVictimBytes[] = "the running user's own file\n";
constexpr char kOtherBytes[] = "the other user's file\n";

// The service's lists file: every list of kLists at version 1 with one text.
std::string ListsJson() {
  std::string json;
  for (const ListInfo& list : kLists) {
    json += (json.empty() ? "{\"" : ",\n \"") + std::string(list.name) +
            "\": [{\"version\": 1, \"add\": [\"0123456789abcdef0123456789abcdef\"], "
            "\"remove\": []}]";
  }
  return json + "}\n";
}

bool IsRegularFile(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

TEST(OtherUsersTest, NothingPlantedInTheDataFolderBendsTheUpdate) {
  std::string why_not;
  const std::optional<OtherUser> other = pelmo_testing::FindOtherUser(&why_not);
  if (!other) GTEST_SKIP() << why_not;

  TempFolder shared = TempFolder::CreateOrDie();
  ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0);
  // The running user's private file, which every link below points at.
  const std::string victim = shared.Path("victim");
  ASSERT_TRUE(WriteFileBytes(victim, kVictimBytes));
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  TempFolder host = pelmo_testing::MakeVetrinHostFolder({VETRIN_TOOL_PATH, VETRIN_LIBRARY_PATH});
  TempFolder work = TempFolder::CreateOrDie();
  ASSERT_TRUE(WriteFileBytes(work.Path("lists.json"), ListsJson()));
  ASSERT_TRUE(WriteFileBytes(work.Path("apikey"), kKey + "\n"));

  enum Folder { kOthersFolder, kStickyFolder };
  struct Case {
    const char* what;
    Folder folder;
    /// Run as the other user in the data folder; names the file it leaves, if any.
    std::function<bool(const std::string& folder)> plant;
    const char* planted;  ///< the other user's regular file that must stay as it was, if any
    bool hold_temporary;  ///< the other user holds black.dat.tmp locked meanwhile
    const char* refused;  ///< the list that is not updated ("black", "malware"), or none
    const char* reason;   ///< what the refusal says
  };
  auto link_at = [&victim](const char* name) {
    return [&victim, name](const std::string& folder) {
      return symlink(victim.c_str(), (folder + "/" + name).c_str()) == 0;
    };
  };
  auto file_at = [](const char* name) {
    return [name](const std::string& folder) {
      const std::string path = folder + "/" + name;
      return WriteFileBytes(path, kOtherBytes) && chmod(path.c_str(), 0666) == 0;
    };
  };
  const Case cases[] = {
      {"a link at the black list's temporary", kOthersFolder, link_at("black.dat.tmp"), nullptr,
       false, "black", "will not write through the link"},
      {"a link at the malware list's temporary", kOthersFolder, link_at("malware.dat.tmp"), nullptr,
       false, "malware", "will not write through the link"},
      {"a link at a data file", kOthersFolder, link_at("black.dat"), nullptr, false, "black",
       "it is not a regular file"},
      {"a link at the malware list's index", kOthersFolder, link_at("malware.idx"), nullptr, false,
       "malware", "it is not a regular file"},
      {"a link at the black list index's temporary", kOthersFolder, link_at("black.idx.tmp"),
       nullptr, false, "black", "will not write through the link"},
      {"another user's writable index temporary, sticky folder", kStickyFolder,
       file_at("malware.idx.tmp"), "malware.idx.tmp", false, "malware", "belongs to another user"},
      {"a link at the diagnostic log", kOthersFolder, link_at("diagnostic.log"), nullptr, false,
       nullptr, ""},
      {"another user's writable temporary, sticky folder", kStickyFolder, file_at("black.dat.tmp"),
       "black.dat.tmp", false, "black", "belongs to another user"},
      {"another user's locked temporary, sticky folder", kStickyFolder,
       [](const std::string&) { return true; }, nullptr, true, "black", "belongs to another user"},
      {"another user's log file, sticky folder", kStickyFolder, file_at("diagnostic.log"),
       "diagnostic.log", false, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder data_parent = TempFolder::CreateOrDie();
    ASSERT_EQ(chmod(data_parent.path().c_str(), 0755), 0);
    const std::string data = data_parent.Path("lists");
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    if (c.folder == kOthersFolder) {
      // The running user's folder that the other user's group may write (root's own update
      // of a folder that belongs to another user is refused before anything is written).
      ASSERT_EQ(chown(data.c_str(), geteuid(), other->gid), 0);
      ASSERT_EQ(chmod(data.c_str(), 0775), 0);
    } else {
      ASSERT_EQ(chmod(data.c_str(), 01777), 0);
    }
    ASSERT_TRUE(RunAs(*other, [&] { return c.plant(data); }));
    std::optional<LockHeldBy> held;
    if (c.hold_temporary) {
      held.emplace(*other, data + "/black.dat.tmp");
      ASSERT_TRUE(held->held());
    }

    std::string error;
    auto service = StandinServer::Start(
        "list_service.py", {"--lists", work.Path("lists.json"), "--apikey-file", work.Path("apikey")},
        &error);
    ASSERT_TRUE(service) << error;
    ChildProcess::Options options;
    options.environment = {{"VETRIN_DATA_FOLDER", data},
                           {"VETRIN_SERVICE_HOST", service->host_and_port()},
                           {"VETRIN_API_KEY", kKey},
                           {"VETRIN_DIAGNOSTIC_LOG", data + "/diagnostic.log"}};
    options.capture_stdout = true;
    options.stderr_path = work.Path("stderr");
    auto child = ChildProcess::Start({host.Path("vetrin"), "update"}, options, &error);
    ASSERT_TRUE(child) << error;
    child->ReadAll(pelmo_testing::kHangGuard);
    const std::optional<int> status = child->Wait(pelmo_testing::kHangGuard);
    const std::string errors = ReadFileBytes(work.Path("stderr")).value_or("");

    EXPECT_EQ(ReadFileBytes(victim), kVictimBytes);
    if (c.planted != nullptr) {
      EXPECT_EQ(ReadFileBytes(data + "/" + c.planted), kOtherBytes);
    }
    for (const ListInfo& list : kLists) {
      EXPECT_EQ(IsRegularFile(data + "/" + list.file),
                std::string(list.short_name) != (c.refused ? c.refused : ""))
          << list.short_name;
    }
    EXPECT_EQ(status, std::optional<int>(c.refused ? 1 : 0)) << errors;
    if (c.refused) {
      EXPECT_NE(errors.find(std::string("the ") + c.refused + " list was not brought up to date"),
                std::string::npos)
          << errors;
      EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
      // The refusal comes before the list's download.
      for (const std::string& request : service->RequestLog()) {
        EXPECT_EQ(request.find(std::string("goog-") + c.refused + "-hash"), std::string::npos)
            << request;
      }
    }
  }
}

}  // namespace
