// SPDX-License-Identifier: Apache-2.0
#include "repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "hash_list.h"
#include "render.h"
#include "syscall_faults.h"
#include "temp_folder.h"
#include "update_parser.h"

namespace vetrin_lists {
namespace {

using pelmo_testing::TempFolder;

// Publishes lists into a repository in a temporary folder, renders them, and feeds the rendered
// answers to Vetrin's own parser as a client would. Most checks compare what such a client ends up
// holding with the texts that were published. Hashes are compared as sets of hash texts, so
// neither order nor digest form matters. Clients find answers through the `current` link, so a
// render has to come before the client check that reads it. Other cases damage files, interrupt
// the real tool, swap repositories under one served folder, or feed the tool bad input and expect
// a refusal.
std::set<std::string> Texts(const std::vector<Digest>& digests) {
  std::set<std::string> texts;
  for (const Digest& digest : digests) texts.insert(HashText(digest));
  return texts;
}

std::set<std::string> Texts(const HashSet& hashes) {
  std::set<std::string> texts;
  hashes.ForEach([&texts](std::string_view text) { texts.emplace(text); });
  return texts;
}

// Takes the low byte of one draw for each byte of the digest. The tests seed their generators with
// fixed numbers, so the digests are the same on every run.
Digest RandomDigest(std::mt19937& random) {
  Digest digest;
  for (uint8_t& byte : digest) byte = static_cast<uint8_t>(random());
  return digest;
}

// Keeps the repository and the served folder side by side under one temporary folder, and wraps a
// publish, a render and a client's update in one call each.
class RepositoryTest : public ::testing::Test {
 protected:
  // Repository::Publish needs sorted, distinct texts and an exclusively held lock, so the helper
  // sees to both and tests may pass texts in any order. The && chain stops at the first step that
  // fails, and `error` then tells which one. The check is an EXPECT because gtest's ASSERT cannot
  // be used in a function that returns a value.
  Repository::PublishResult Publish(const std::string& name, std::vector<Digest> texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    std::string error;
    FileLock lock;
    Repository::PublishResult result;
    EXPECT_TRUE(MakeFolder(repository_.folder(), &error) &&
                lock.Acquire(repository_.LockPath(), true, &error) &&
                repository_.Publish(name, texts, &result, &error))
        << error;
    return result;
  }

  // `history` is how many versions before the latest still get an update of their own: with the
  // latest at 7 and a history of 3, the oldest is 7 - 3 = 4.
  std::vector<RenderedList> RenderAll(int32_t history) {
    std::vector<RenderedList> lists;
    std::string folder, error;
    EXPECT_TRUE(Render(repository_, www_, history, &lists, &folder, &error)) << error;
    return lists;
  }

  /// Applies the rendered answer for a client at 1.minor holding `held` through Vetrin's own
  /// parser; nullopt when there is no such answer.
  std::optional<HashData2> Apply(const std::string& name, const std::string& file, int32_t minor,
                                 const std::vector<Digest>& held) {
    std::ifstream body(www_ + "/current/" + name + "/" + file, std::ios::binary);
    // A missing file gives nullopt, which tests use to assert that a version has no answer. A file
    // that fails to parse is a test failure instead, and the record is still returned.
    if (!body) return std::nullopt;
    HashData2 record;
    record.name = name;
    record.minorVersion = minor;
    for (const Digest& digest : held) record.hashes.insert(HashText(digest));
    EXPECT_TRUE(ParseUpdateResponse(body, record)) << file;
    return record;
  }

  // Must stay the first member: members are initialized in declaration order, and the two below
  // take their paths from it.
  TempFolder temp_ = TempFolder::CreateOrDie();
  Repository repository_{temp_.Path("repo")};
  std::string www_ = temp_.Path("www");
};

TEST_F(RepositoryTest, EveryAnswerBringsItsClientToTheLatestVersion) {
  std::mt19937 random(7);
  std::vector<Digest> pool;
  for (int i = 0; i < 400; ++i) pool.push_back(RandomDigest(random));
  std::vector<std::vector<Digest>> versions(1);  // versions[v] is version 1.v; 0 is nothing
  std::vector<Digest> current(pool.begin(), pool.begin() + 100);
  for (int32_t minor = 1; minor <= 7; ++minor) {
    // Before version 4 is made, the texts of version 3 are published once more; the latest version
    // must stay 3, so that the next publish still gets 4.
    if (minor == 4) {
      // The same set again records nothing.
      const Repository::PublishResult result = Publish("goog-black-hash", versions[3]);
      EXPECT_FALSE(result.changed);
      EXPECT_EQ(result.minor, 3);
    }
    const Repository::PublishResult result = Publish("goog-black-hash", current);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.minor, minor);
    std::sort(current.begin(), current.end());
    // The vector began with one empty entry, so this puts version 1.N at index N.
    versions.push_back(current);
    // Next: drop a few, take a few from the pool (some back in after being dropped).
    std::shuffle(current.begin(), current.end(), random);
    // The shuffle above makes these three random ones; without it the sorted order would always
    // drop the three largest.
    current.resize(current.size() - 3);
    // A draw may hit a text the list already has, so a version grows by at most 5 - 3 = 2 texts.
    // The sort below must come before std::unique, which removes only neighbouring duplicates.
    for (int i = 0; i < 5; ++i) current.push_back(pool[random() % pool.size()]);
    std::sort(current.begin(), current.end());
    current.erase(std::unique(current.begin(), current.end()), current.end());
  }
  Publish("goog-malware-hash", {pool[0]});

  const std::vector<RenderedList> lists = RenderAll(3);
  // Lists come sorted by name, so the black list is at index 0.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].name, "goog-black-hash");
  EXPECT_EQ(lists[0].minor, 7);
  EXPECT_EQ(lists[0].oldest_update, 4);
  const std::set<std::string> latest = Texts(versions[7]);
  for (int32_t minor = 1; minor <= 7; ++minor) {
    const auto record =
        Apply("goog-black-hash", "1." + std::to_string(minor), minor, versions[minor]);
    // With the oldest update at 4, clients at 1.1 to 1.3 find no file, while those at 1.4 to 1.7
    // do. The client at 1.7 is already up to date and must come out unchanged.
    ASSERT_EQ(record.has_value(), minor >= 4) << minor;
    if (!record) continue;
    EXPECT_EQ(record->minorVersion, 7);
    EXPECT_EQ(Texts(record->hashes), latest) << "from 1." << minor;
  }
  // The whole list replaces whatever a client held, also a version the history forgot.
  for (int32_t minor : {-1, 2}) {
    // Minor -1 stands for a client that holds nothing yet; 2 lies before the oldest update, 4.
    const auto record = Apply("goog-black-hash", "whole", minor,
                              minor == -1 ? std::vector<Digest>{} : versions[minor]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->minorVersion, 7);
    EXPECT_EQ(Texts(record->hashes), latest);
  }
  const auto malware = Apply("goog-malware-hash", "whole", -1, {});
  ASSERT_TRUE(malware);
  EXPECT_EQ(Texts(malware->hashes), Texts({pool[0]}));
}

TEST_F(RepositoryTest, AStoppedPublishLeavesTheLastGoodVersion) {
  std::mt19937 random(11);
  std::vector<Digest> first;
  for (int i = 0; i < 20; ++i) first.push_back(RandomDigest(random));
  std::vector<Digest> second = first;
  second.push_back(RandomDigest(random));
  Publish("list", first);
  Publish("list", second);
  const std::string folder = repository_.folder() + "/list";
  std::string list_before, error;
  ASSERT_TRUE(ReadWholeFile(folder + "/list", &list_before, &error));
  // What a publish of version 3 leaves when it is killed: its changes written, the new list
  // half written beside the old one.
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(
      folder + "/3.changes", "vetrin-lists changes list 1.3\n+" + std::string(32, 'f') + "\n"));
  ASSERT_TRUE(
      pelmo_testing::WriteFileBytes(folder + "/list.tmp", "vetrin-lists list list 1.3\n01"));
  // The latest version is what NAME/list says, not the highest numbered change file, so the stray
  // 3.changes does not count and version 2 keeps its 20 + 1 texts.
  ListVersion latest;
  ASSERT_TRUE(repository_.ReadLatest("list", &latest, &error)) << error;
  EXPECT_EQ(latest.minor, 2);
  EXPECT_EQ(latest.texts.size(), 21u);
  ASSERT_EQ(RenderAll(48).at(0).minor, 2);

  // The next publish takes version 3 over, changes included.
  std::vector<Digest> third = second;
  for (int i = 0; i < 4; ++i) third.push_back(RandomDigest(random));
  EXPECT_EQ(Publish("list", third).minor, 3);
  RenderAll(48);
  for (int32_t minor = 1; minor <= 3; ++minor) {
    // The stray change file added a text that is not in `third`. Had it survived the publish, the
    // clients at 1.1 and 1.2 would end with one text too many.
    const auto record = Apply("list", "1." + std::to_string(minor), minor,
                              minor == 1   ? first
                              : minor == 2 ? second
                                           : third);
    ASSERT_TRUE(record) << minor;
    EXPECT_EQ(Texts(record->hashes), Texts(third)) << minor;
  }

  // A damaged list file fails the publish and stays as it was.
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(folder + "/list", "vetrin-lists list list 1.3\nzz\n"));
  FileLock lock;
  Repository::PublishResult result;
  ASSERT_TRUE(lock.Acquire(repository_.LockPath(), true, &error));
  // The texts are good; it is the stored list that cannot be read. Without it the changes cannot
  // be worked out, so the publish must fail rather than start the list afresh.
  EXPECT_FALSE(repository_.Publish("list", first, &result, &error));
  EXPECT_NE(error.find("damaged"), std::string::npos);
  EXPECT_EQ(pelmo_testing::ReadFileBytes(folder + "/list"), "vetrin-lists list list 1.3\nzz\n");
}

// The real tool, publishing version 3 over a repository at version 2, failed (EIO) or stopped
// (SIGKILL) at each of its system calls in turn (its start-up's included): the repository
// then reads as version 2 or version 3, whole; the next publish of the same feed ends at
// version 3; and the rendered answers bring a client at 1.2 and a new one to it.
TEST_F(RepositoryTest, AFaultAtAnyCallOfAPublishLeavesTheLastGoodVersion) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer makes system calls of its own, which the sweep would "
                  "fail in the tool's place";
#endif
  if (!pelmo_testing::StraceCanTrace()) GTEST_SKIP() << "strace is missing or may not trace here";
  std::mt19937 random(12);
  std::vector<Digest> first, second, third;
  for (int i = 0; i < 300; ++i) first.push_back(RandomDigest(random));
  second = first;
  // Version 2 keeps 250 of the first 300 texts and gains 40, making 290. Version 3 drops 30 of
  // those and gains 60, making 320, so the publish under test has both additions and removals to
  // write.
  second.resize(250);
  for (int i = 0; i < 40; ++i) second.push_back(RandomDigest(random));
  third = second;
  third.erase(third.begin(), third.begin() + 30);
  for (int i = 0; i < 60; ++i) third.push_back(RandomDigest(random));
  const std::string feed = temp_.Path("feed");
  std::string hashes;
  for (const Digest& digest : third) hashes += HashText(digest) + "\n";
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(feed, hashes));
  const std::vector<std::string> publish = {VETRIN_LISTS_TOOL_PATH, "publish", "--repo",
                                            repository_.folder(), "--list", "list", "--hashes",
                                            feed, "--any-name"};
  // Versions 1 and 2 are published inside the test process, so faults strike only the tool's
  // publish of version 3. The served folder goes too: left over, it would hold another
  // repository's answers, which a render refuses or follows with the next major version, while the
  // checks below ask for answers under 1.
  const auto at_version_2 = [&] {
    // A repository made anew each time, served from a folder of its own.
    std::filesystem::remove_all(repository_.folder());
    std::filesystem::remove_all(www_);
    Publish("list", first);
    Publish("list", second);
  };
  const auto latest = [&] {
    ListVersion version;
    std::string error;
    EXPECT_TRUE(repository_.ReadLatest("list", &version, &error)) << error;
    return version;
  };
  pelmo_testing::ChildProcess::Options quiet;
  quiet.stderr_path = "/dev/null";

  const std::vector<std::string> kCalls = {"openat", "read",  "write", "fsync", "close",
                                           "rename", "flock", "mkdir", "newfstatat", "unlink"};
  at_version_2();
  std::string error;
  // This run has no fault and is a complete publish, as the check for version 3 below confirms.
  // The calls it counts decide which faults are tried.
  const auto calls = pelmo_testing::CountCalls(publish, kCalls, {}, &error, /*marked=*/false);
  ASSERT_TRUE(calls) << error;
  ASSERT_EQ(latest().minor, 3);
  const std::vector<pelmo_testing::InjectedFault> faults = pelmo_testing::FaultsToTry(*calls);
  for (const pelmo_testing::InjectedFault& fault : faults) {
    SCOPED_TRACE(fault.Describe());
    // Each fault needs a fresh start, since the round before ended at version 3 and publishing the
    // same feed again would change nothing.
    at_version_2();
    const auto status = pelmo_testing::RunWithFault(publish, fault, {});
    const ListVersion after = latest();
    // Either version is right, depending on whether the fault struck before or after the rename of
    // NAME/list. The texts must match the version it names, so a mixture of the two fails.
    ASSERT_TRUE(after.minor == 2 || after.minor == 3) << after.minor;
    EXPECT_EQ(Texts(after.texts), Texts(after.minor == 2 ? second : third));
    // A tool that met an error and still exits with 0 claims success, so version 3 must be there.
    // With any other exit status, or a kill, both versions are allowed.
    if (!fault.stops && status == std::optional<int>(0)) {
      EXPECT_EQ(after.minor, 3);
    }
    // Runs over whatever the fault left behind, temporary files included. If version 3 was already
    // in place the feed changes nothing, and the tool must still exit with 0.
    ASSERT_EQ(pelmo_testing::RunUntraced(publish, quiet), std::optional<int>(0));
    ASSERT_EQ(latest().minor, 3);
    RenderAll(48);
    // The client at -1 takes the whole list but is given the texts of version 1 to hold, so the
    // check also shows that the whole list replaces them.
    for (const auto& [minor, held] :
         {std::pair<int32_t, const std::vector<Digest>*>{-1, &first}, {2, &second}}) {
      const auto record =
          Apply("list", minor < 0 ? "whole" : "1." + std::to_string(minor), minor, *held);
      ASSERT_TRUE(record) << minor;
      EXPECT_EQ(Texts(record->hashes), Texts(third)) << minor;
    }
  }
  printf("publish: %zu faults injected\n", faults.size());
}

TEST_F(RepositoryTest, ARebuiltRepositoryNeverSendsChangesFromAnotherHistory) {
  std::mt19937 random(13);
  // EnsureIdentity comes before the first Publish on purpose: a repository that already holds
  // lists but no identity would be bound to major version 1 at once, and could not take the next
  // one at its first render. Each call starts from 100 new texts and adds 20 a version, so three
  // versions hold 120, 140 and 160; the last set is returned.
  const auto publish_versions = [&random](const Repository& repository, int count) {
    std::vector<Digest> texts;
    for (int i = 0; i < 100; ++i) texts.push_back(RandomDigest(random));
    for (int v = 0; v < count; ++v) {
      for (int i = 0; i < 20; ++i) texts.push_back(RandomDigest(random));
      std::sort(texts.begin(), texts.end());
      std::string error;
      FileLock lock;
      Repository::PublishResult result;
      RepositoryIdentity identity;
      EXPECT_TRUE(MakeFolder(repository.folder(), &error) &&
                  lock.Acquire(repository.LockPath(), true, &error) &&
                  repository.EnsureIdentity(&identity, &error) &&
                  repository.Publish("list", texts, &result, &error))
          << error;
    }
    return texts;
  };
  // All the repositories render into the same served folder, as a replacement would. The result is
  // returned rather than checked here because one render below has to fail.
  const auto render = [this](const Repository& repository, std::string* error) {
    std::vector<RenderedList> lists;
    std::string folder;
    return Render(repository, www_, 48, &lists, &folder, error);
  };
  std::string error;
  const Repository first(temp_.Path("first"));
  publish_versions(first, 3);
  ASSERT_TRUE(render(first, &error)) << error;
  EXPECT_TRUE(Apply("list", "1.2", 2, {}));

  // The disk was lost: a new repository counts 1.1, 1.2, 1.3 again, and is served under the
  // next major version, so a client at the first repository's 1.2 gets the whole list.
  const Repository second(temp_.Path("second"));
  const std::vector<Digest> latest = publish_versions(second, 3);
  ASSERT_TRUE(render(second, &error)) << error;
  // The second repository has a version 2 as well, but its answer is named 2.2. A file named 1.2
  // would apply its changes to texts from the first repository's history.
  EXPECT_FALSE(Apply("list", "1.2", 2, {}));
  EXPECT_EQ(pelmo_testing::ListFolder(www_ + "/current/list"),
            (std::vector<std::string>{"2.1", "2.2", "2.3", "whole"}));
  const auto whole = Apply("list", "whole", 2, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->majorVersion, 2);
  EXPECT_EQ(Texts(whole->hashes), Texts(latest));
  const auto update = Apply("list", "2.1", 1, {});
  ASSERT_TRUE(update);
  EXPECT_EQ(update->majorVersion, 2);
  // It keeps its major version from then on; a third one takes the next.
  publish_versions(second, 1);
  ASSERT_TRUE(render(second, &error)) << error;
  // Version 4 shares no text with version 3: 160 go and 120 come. The check therefore asks only
  // for the answer to a client already at 2.4, which shows that a second render did not move the
  // major version to 3.
  EXPECT_TRUE(Apply("list", "2.4", 4, {}));
  const Repository third(temp_.Path("third"));
  publish_versions(third, 1);
  ASSERT_TRUE(render(third, &error)) << error;
  EXPECT_EQ(Apply("list", "whole", -1, {})->majorVersion, 3);
  // A repository bound to the major version of the answers it would replace refuses.
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(
      first.folder() + "/.identity",
      "vetrin-lists repository " + std::string(32, '0') + " major 3 bound\n"));
  EXPECT_FALSE(render(first, &error));
  EXPECT_NE(error.find("another repository under the same major version 3"), std::string::npos)
      << error;
  EXPECT_EQ(Apply("list", "whole", -1, {})->majorVersion, 3);
}

TEST_F(RepositoryTest, HistoryEndsWhereChangesOutgrowTheListOrAreMissing) {
  std::mt19937 random(5);
  std::vector<Digest> many;
  for (int i = 0; i < 6; ++i) many.push_back(RandomDigest(random));
  Publish("big", many);
  Publish("big", {many[0]});  // 5 removals against a list of 1 text
  Publish("gap", {many[0], many[1], many[2]});
  Publish("gap", {many[0], many[1], many[2], many[3]});
  Publish("gap", {many[0], many[1], many[2], many[3], many[4]});
  // 2.changes leads from version 1 to 2. Without it a client at 1.1 cannot be brought forward, but
  // one at 1.2 needs only 3.changes, so the oldest update is 2.
  ASSERT_EQ(::unlink((repository_.folder() + "/gap/2.changes").c_str()), 0);
  const std::vector<RenderedList> lists = RenderAll(48);
  ASSERT_EQ(lists.size(), 2u);
  // Index 0 is "big", where version 2 removed 5 texts to leave 1: the update from 1.1 would
  // outweigh the whole list, so only 1.2 keeps an answer.
  EXPECT_EQ(lists[0].oldest_update, 2);
  EXPECT_EQ(lists[1].oldest_update, 2);
  EXPECT_FALSE(pelmo_testing::FileExists(www_ + "/current/big/1.1"));
  EXPECT_TRUE(pelmo_testing::FileExists(www_ + "/current/gap/1.2"));
  EXPECT_FALSE(pelmo_testing::FileExists(www_ + "/current/gap/1.1"));
  // A client already at the latest version gets a header marked "update" and no changes. The whole
  // list below has no such mark, which is how the two kinds of answer differ.
  EXPECT_EQ(pelmo_testing::ReadFileBytes(www_ + "/current/big/1.2"), "[big 1.2 update]\n\n");
  EXPECT_EQ(pelmo_testing::ReadFileBytes(www_ + "/current/big/whole"),
            "[big 1.2]\n+" + HashText(many[0]) + "\n\n");
}

TEST_F(RepositoryTest, RenderedFilesAreReadableWhateverTheUmask) {
  std::mt19937 random(17);
  Publish("list", {RandomDigest(random), RandomDigest(random)});
  // Under this mask a plain create would give 0600 files and 0700 folders, which other users could
  // not read. It is set after the publish, so it affects the render alone, and put back right
  // after since it holds for the whole process.
  const mode_t before = ::umask(077);
  RenderAll(48);
  ::umask(before);
  struct stat status;
  for (const char* path : {"", "/current/", "/current/list", "/current/list/whole",
                           "/current/list/1.1"}) {
    ASSERT_EQ(::stat((www_ + path).c_str(), &status), 0) << path;
    // The mask 07777 also covers the set-id and sticky bits, so the mode must match exactly.
    EXPECT_EQ(status.st_mode & 07777, S_ISDIR(status.st_mode) ? 0755u : 0644u) << path;
  }
}

TEST_F(RepositoryTest, RenderSwitchesTheLinkAndKeepsThePreviousFolder) {
  Publish("list", {Digest{}});
  for (int i = 0; i < 3; ++i) RenderAll(1);
  // readlink does not end its result with a zero byte; the zeroed buffer and the size less one
  // make sure that there is one.
  char target[64] = {};
  ASSERT_GT(::readlink((www_ + "/current").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), "v3");
  // Three renders made v1, v2 and v3. The one before the latest stays, and v1 is gone.
  EXPECT_EQ(pelmo_testing::ListFolder(www_),
            (std::vector<std::string>{".lock", "current", "v2", "v3"}));

  // A folder where the link belongs is not the render's to replace.
  TempFolder other = TempFolder::CreateOrDie();
  ASSERT_EQ(::mkdir(other.Path("current").c_str(), 0755), 0);
  std::vector<RenderedList> lists;
  std::string folder, error;
  EXPECT_FALSE(Render(repository_, other.path(), 1, &lists, &folder, &error));
  EXPECT_NE(error.find("not a link"), std::string::npos);
}

TEST_F(RepositoryTest, ToolRefusesFeedsThatWouldWipeAList) {
  const std::string tool = VETRIN_LISTS_TOOL_PATH;
  // Returns the tool's exit status, or -1 when it did not start or gave none in time, which
  // matches no status expected below. Its output is read to the end before the wait, so the tool
  // cannot block on a full pipe.
  const auto run = [&tool](const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pelmo_testing::ChildProcess::Options options;
    options.capture_stdout = true;
    options.stderr_path = "/dev/null";
    std::string error;
    auto child = pelmo_testing::ChildProcess::Start(argv, options, &error);
    EXPECT_TRUE(child) << error;
    if (!child) return -1;
    child->ReadAll(pelmo_testing::kHangGuard);
    return child->Wait(pelmo_testing::kHangGuard).value_or(-1);
  };
  const std::string repo = repository_.folder();
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(temp_.Path("feed"), "http://a.example/\n"));
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(temp_.Path("empty"), ""));
  // A comment, a blank line and a line that is no URL: the file has content but yields no texts,
  // unlike "empty". The third feed, "missing", is never created.
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(temp_.Path("nothing"), "# only\n\nnot-a-url\n"));
  ASSERT_EQ(run({"publish", "--repo", repo, "--list", "l", "--urls", temp_.Path("feed"),
                 "--any-name"}),
            0);
  const auto before = pelmo_testing::ReadFileBytes(repo + "/l/list");
  // Without this, the comparison after the loop would also pass if the list file were missing both
  // times.
  ASSERT_TRUE(before);
  for (const char* feed : {"empty", "nothing", "missing"}) {
    // Status 1 is a feed the tool refused; the usage errors further down give 2.
    EXPECT_EQ(run({"publish", "--repo", repo, "--list", "l", "--urls", temp_.Path(feed),
                   "--any-name"}),
              1)
        << feed;
  }
  EXPECT_EQ(pelmo_testing::ReadFileBytes(repo + "/l/list"), before);
  // No 2.changes and no temporary file: the refused publishes left nothing behind in the list's
  // folder.
  EXPECT_EQ(pelmo_testing::ListFolder(repo + "/l"),
            (std::vector<std::string>{"1.changes", "list"}));
  // Usage errors: a name that could leave the folder, both feed kinds, an unknown option.
  EXPECT_EQ(run({"publish", "--repo", repo, "--list", "../x", "--urls", temp_.Path("feed")}), 2);
  EXPECT_EQ(run({"publish", "--repo", repo, "--list", "l", "--urls", temp_.Path("feed"), "--hashes",
                 temp_.Path("feed")}),
            2);
  EXPECT_EQ(run({"render", "--repo", repo, "--out", www_, "--history", "-1"}), 2);
}

}  // namespace
}  // namespace vetrin_lists
