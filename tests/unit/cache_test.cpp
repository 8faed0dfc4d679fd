// The unpack cache on the double: a cold start keeps a stamped folder, a warm
// one runs from it without a window or a write; the owner and access checks,
// the elevated decision, the rename's retries, a lost race, and every failing
// call of the cache's own steps falling back to a run without it.
#include "tests/unit/test_support.h"

#include <algorithm>

using namespace testing_support;

namespace {

const std::string kLocal = "C:\\Users\\me\\AppData\\Local";
const std::string kRoot = kLocal + "\\runpack\\app\\";
const std::string kKeyFolder = kRoot + std::string(32, '0');
constexpr uint32_t kChildExit = 7;
constexpr uint32_t kInjected = 1117;

class CacheTest : public StubTest {
 protected:
  void SetUp() override {
    Fresh();
    file = LaunchDistributable({.cache = "on"}, {MakeEntry("bin\\a.exe", std::string(600000, 'a'), true),
                                                 MakeEntry("bin\\data\\b.txt", "b", false, 0x21), MakeEntry("c.txt", "c")});
  }
  void Fresh() {
    fake::Reset();
    fake::PutFolder(kLocal);
    fake::Sys().childExitCode = kChildExit;
  }
  // Another start on the same system: the run state is the new process's.
  uint32_t Run() {
    ResetRunState();
    fake::Sys().calls.clear();
    fake::Sys().launches.clear();
    fake::Sys().windows.clear();
    fake::PutFile(fake::Sys().modulePath, file);
    const uint32_t exit = fake::RunStub();
    // The process's end closes what it held open.
    const auto open = fake::Sys().openFiles;
    for (const auto& [handle, path] : open) os::CloseHandle(handle);
    return exit;
  }
  std::string LaunchFolder() {
    EXPECT_EQ(fake::Sys().launches.size(), 1u);
    return fake::Sys().launches.empty() ? "" : fake::Sys().launches[0].directory;
  }
  // What is under the cache's root, relative to it.
  std::vector<std::string> Kept() {
    std::vector<std::string> out;
    for (const std::string& path : fake::ListTree(kRoot.substr(0, kRoot.size() - 1))) out.push_back(path.substr(kRoot.size()));
    return out;
  }
  std::vector<std::string> SoundTree() {
    const std::string key(32, '0');
    return {key, key + "\\bin", key + "\\bin\\a.exe", key + "\\bin\\data", key + "\\bin\\data\\b.txt", key + "\\c.txt",
            key + "\\runpack-cache.stamp"};
  }
  bool PerRun() { return LaunchFolder().find("\\TEMP\\~sfx") != std::string::npos; }
  std::string file;
};

TEST_F(CacheTest, AColdStartKeepsAStampedFolderThatAWarmStartRunsFromAsItIs) {
  ASSERT_EQ(Run(), kChildExit);
  EXPECT_EQ(LaunchFolder(), kKeyFolder + "\\");
  EXPECT_EQ(Kept(), SoundTree());
  EXPECT_EQ(fake::ListTree("C:\\TEMP"), std::vector<std::string>{}) << "nothing per run";
  EXPECT_FALSE(fake::Sys().windows.empty()) << "a cold start shows its progress";

  fake::Sys().touched.clear();
  ASSERT_EQ(Run(), kChildExit) << (fake::Sys().boxes.empty() ? "" : fake::Sys().boxes.back().text);
  EXPECT_EQ(LaunchFolder(), kKeyFolder + "\\");
  EXPECT_EQ(fake::Sys().launches[0].file, kKeyFolder + "\\bin\\a.exe");
  EXPECT_TRUE(fake::Sys().windows.empty()) << "nothing to unpack, no window";
  EXPECT_EQ(fake::Sys().touched, (std::set<std::string, fake::CaseInsensitiveLess>{})) << "the warm start writes nothing";
  EXPECT_TRUE(fake::CallsOf("CreateOutputFile").empty());
  EXPECT_EQ(fake::CallsOf("OpenInputFile").size(), 1u) << "the stamp alone is opened";
  EXPECT_EQ(Kept(), SoundTree());
}

// What makes a kept folder unfit is seen before anything runs: it is put
// aside and the run unpacks afresh. An elevated run or RUNPACK_CACHE=off runs
// per run and leaves the cache alone.
TEST_F(CacheTest, AFolderThatFailsACheckIsPutAsideOrLeftAlone) {
  struct Case {
    const char* name;
    std::function<void()> apply;
    bool perRun;  // the run does not use the cache, and puts nothing aside
  } cases[] = {
      {"owned by another", [] { fake::NodeAt(kKeyFolder).owner = "intruder"; }, false},
      {"others may write", [] { fake::NodeAt(kKeyFolder).privateAccess = false; }, false},
      {"a file's attributes", [] { fake::NodeAt(kKeyFolder + "\\c.txt").attributes = 0x21; }, false},
      {"a file's time", [] { fake::NodeAt(kKeyFolder + "\\c.txt").lastWrite = 5; }, false},
      {"a file's size", [] { fake::NodeAt(kKeyFolder + "\\c.txt").data = "cc"; }, false},
      {"a file gone", [] { fake::Erase(kKeyFolder + "\\bin\\data\\b.txt"); }, false},
      {"a folder a link", [] {
         fake::PutFolder("C:\\elsewhere");
         fake::NodeAt("C:\\elsewhere\\b.txt") = fake::NodeAt(kKeyFolder + "\\bin\\data\\b.txt");
         fake::Erase(kKeyFolder + "\\bin\\data\\b.txt");
         fake::Erase(kKeyFolder + "\\bin\\data");
         fake::PutLink(kKeyFolder + "\\bin\\data", "C:\\elsewhere");
       }, false},
      {"the stamp of another key", [] { fake::NodeAt(kKeyFolder + "\\runpack-cache.stamp").data[0] = '1'; }, false},
      {"the stamp cut short", [] { fake::NodeAt(kKeyFolder + "\\runpack-cache.stamp").data.pop_back(); }, false},
      {"elevated", [] { fake::Sys().elevated = true; }, true},
      {"RUNPACK_CACHE=off", [] { fake::Sys().environment[u"RUNPACK_CACHE"] = u"OFF"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_EQ(Run(), kChildExit);
    c.apply();
    const std::vector<std::string> damaged = Kept();
    ASSERT_EQ(Run(), kChildExit);
    if (c.perRun) {
      EXPECT_TRUE(PerRun());
      EXPECT_EQ(Kept(), damaged);
      EXPECT_EQ(fake::ListTree("C:\\TEMP"), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(LaunchFolder(), kKeyFolder + "\\");
    const std::vector<fake::Call> moves = fake::CallsOf("MoveFolder");
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves[0].detail.rfind(kKeyFolder + " -> " + kKeyFolder + ".stale-", 0), 0u) << "put aside first";
    // The folder put aside keeps its time, older than a day here, so the tidying after the
    // program removed it; all but a link, which is not entered, and the folders above it.
    std::vector<std::string> kept = Kept();
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const std::string& p) {
                                return p.find(".stale-") != std::string::npos && p.find("\\bin") != std::string::npos;
                              }),
               kept.end());
    if (fake::Exists("C:\\elsewhere")) {
      EXPECT_TRUE(fake::Exists("C:\\elsewhere\\b.txt")) << "what the link leads to is left alone";
      kept.erase(std::find(kept.begin(), kept.end(), moves[0].detail.substr(moves[0].detail.rfind('\\') + 1)));
    }
    EXPECT_EQ(kept, SoundTree());
  }
}

// A kept folder a running copy holds cannot be put aside: this run works in
// a folder of its own.
TEST_F(CacheTest, AHeldDamagedFolderLeavesThisRunPerRun) {
  ASSERT_EQ(Run(), kChildExit);
  fake::NodeAt(kKeyFolder + "\\c.txt").data = "cc";
  fake::Sys().faults.push_back({"MoveFolder", 2, 32});  // the calls are counted from the first run on
  ASSERT_EQ(Run(), kChildExit);
  EXPECT_TRUE(PerRun());
  EXPECT_EQ(Kept(), SoundTree());
  EXPECT_EQ(fake::ListTree("C:\\TEMP"), std::vector<std::string>{});
}

// A scanner that holds a new file refuses the rename for a while: it is tried
// again for about 30 s, after which the run uses its own folder and removes it.
TEST_F(CacheTest, TheRenameIsRetriedOnSharingAndAccessErrorsForAboutThirtySeconds) {
  fake::Sys().faults = {{"MoveFolder", 1, 32}, {"MoveFolder", 2, 5}};
  ASSERT_EQ(Run(), kChildExit);
  EXPECT_EQ(LaunchFolder(), kKeyFolder + "\\");
  EXPECT_EQ(fake::Sys().sleptMilliseconds, 200u);
  EXPECT_EQ(Kept(), SoundTree());

  Fresh();
  fake::Sys().faults = {{"MoveFolder", 0, 32}};
  ASSERT_EQ(Run(), kChildExit);
  EXPECT_EQ(fake::CallsOf("MoveFolder").size(), 300u);
  EXPECT_GE(fake::Sys().sleptMilliseconds, 29900u);
  EXPECT_NE(LaunchFolder().find(".part-"), std::string::npos);
  EXPECT_EQ(Kept(), std::vector<std::string>{}) << "its own folder goes at the end";

  Fresh();
  fake::Sys().faults = {{"MoveFolder", 1, 87}};  // any other refusal is not waited for
  ASSERT_EQ(Run(), kChildExit);
  EXPECT_EQ(fake::CallsOf("MoveFolder").size(), 1u);
  EXPECT_EQ(Kept(), std::vector<std::string>{});
}

// Another run of the same build that renamed its folder first wins: this run
// checks the winner's, removes its own and runs from the winner's; a winner's
// folder that is not sound is left to it, and this run keeps to its own.
TEST_F(CacheTest, ARunThatLosesTheRaceTakesTheWinnersFolderAfterCheckingIt) {
  for (bool soundWinner : {true, false}) {
    SCOPED_TRACE(soundWinner ? "a sound winner" : "an unsound winner");
    Fresh();
    fake::Sys().onCall = [soundWinner](const fake::Call& call) {
      if (call.op != "MoveFolder" || fake::Exists(kKeyFolder)) return;
      const std::string part = call.detail.substr(0, call.detail.find(" -> "));
      std::vector<std::pair<std::string, fake::Node>> copies;
      for (const std::string& path : fake::ListTree(part))
        copies.emplace_back(kKeyFolder + path.substr(part.size()), *fake::Find(path));
      copies.emplace_back(kKeyFolder, *fake::Find(part));
      for (auto& [path, node] : copies) fake::NodeAt(path) = node;
      if (!soundWinner) fake::Erase(kKeyFolder + "\\c.txt");
    };
    ASSERT_EQ(Run(), kChildExit);
    std::vector<std::string> expected = SoundTree();
    if (!soundWinner) expected.erase(std::find(expected.begin(), expected.end(), std::string(32, '0') + "\\c.txt"));
    EXPECT_EQ(LaunchFolder().find(".part-") != std::string::npos, !soundWinner);
    EXPECT_EQ(Kept(), expected) << "no part folder is left";
  }
}

// A drive without room for the cache's folder is no failure: the run unpacks
// into a folder of its own, on the temporary folder's drive here.
TEST_F(CacheTest, TooLittleRoomForTheCacheFallsBackToAPerRunFolder) {
  fake::Sys().systemFolders[os::kLocalAppDataFolder] = u"D:\\Users\\me\\AppData\\Local";
  fake::PutFolder("D:\\Users\\me\\AppData\\Local");
  fake::Sys().freeBytes["D:\\"] = 1000;
  ASSERT_EQ(Run(), kChildExit);
  EXPECT_TRUE(PerRun());
  EXPECT_TRUE(fake::Sys().boxes.empty());
  EXPECT_EQ(fake::ListTree("D:\\Users\\me\\AppData\\Local\\runpack\\app"), std::vector<std::string>{});
  EXPECT_EQ(fake::ListTree("C:\\TEMP"), std::vector<std::string>{});
}

// Other keys of the program go once no copy runs from them (their stamp can
// be opened alone) when they are older; part and stale folders after a day.
TEST_F(CacheTest, TheTidyingRemovesOlderIdleKeysAndDayOldLeftovers) {
  ASSERT_EQ(Run(), kChildExit);
  const std::string stamp = fake::NodeAt(kKeyFolder + "\\runpack-cache.stamp").data;
  const auto put = [&](const std::string& name, uint64_t time) {
    fake::PutFolder(kRoot + name);
    fake::NodeAt(kRoot + name).lastWrite = time;
    fake::PutFile(kRoot + name + "\\x.txt", "x");
    fake::PutFile(kRoot + name + "\\runpack-cache.stamp", stamp);
    fake::NodeAt(kRoot + name + "\\runpack-cache.stamp").lastWrite = time;
  };
  const uint64_t now = fake::Sys().now, day = 864000000000ull;
  fake::NodeAt(kKeyFolder + "\\runpack-cache.stamp").lastWrite = now - 10;
  put(std::string(32, '1'), now - 100);                           // older, idle: goes
  put(std::string(32, '2'), now + 100);                           // newer: stays
  put(std::string(32, '3'), now - 100);                           // older, but running: stays
  put(std::string(32, '0') + ".part-00000001", now - 2 * day);    // goes
  put(std::string(32, '0') + ".stale-00000002", now - day / 2);  // stays
  Handle running = os::OpenInputFile((kRoot + std::string(32, '3') + "\\runpack-cache.stamp").c_str(), false);
  ASSERT_NE(running, os::kInvalidHandle);
  // The kept folder's stamp time is what the run compares with: it is read on the warm start.
  ASSERT_EQ(Run(), kChildExit);
  std::vector<std::string> tops;
  for (const std::string& p : Kept())
    if (p.find('\\') == std::string::npos) tops.push_back(p);
  EXPECT_EQ(tops, (std::vector<std::string>{std::string(32, '0'), std::string(32, '0') + ".stale-00000002",
                                            std::string(32, '2'), std::string(32, '3')}));
  os::CloseHandle(running);
}

// Every call of the cache's own steps failing in turn, on a cold and on a warm
// start: the run still runs the program and ends with its code, with no box,
// from the kept folder or from one of its own that it removes.
TEST_F(CacheTest, EveryFailingCallOfTheCachesStepsFallsBackToARunWithoutIt) {
  const char* cacheOps[] = {"GetFileFacts", "OpenInputFile", "MoveFolder", "IsPrivateFolder", "CurrentFileTime",
                            "IsElevated", "GetEnvironmentVariable", "CreatePrivateDirectory", "GetSystemFolder",
                            "FindFirstFile", "FindNextFile", "WriteFile", "CreateOutputFile", "ReadFile"};
  for (bool warm : {false, true}) {
    Fresh();
    if (warm) ASSERT_EQ(Run(), kChildExit);
    const auto state = fake::Sys().nodes;
    ASSERT_EQ(Run(), kChildExit);
    const std::vector<fake::Call> clean = fake::Sys().calls;
    std::map<std::string, int> seen;
    for (const fake::Call& call : clean) {
      if (std::find_if(std::begin(cacheOps), std::end(cacheOps), [&](const char* op) { return call.op == op; }) ==
          std::end(cacheOps))
        continue;
      const int nth = ++seen[call.op];
      // Reads and writes of the stub's own file and of the entries end the run as without a cache.
      const bool entryIo = (call.op == "ReadFile" || call.op == "WriteFile" || call.op == "CreateOutputFile") &&
                           call.detail.find("runpack-cache.stamp") == std::string::npos;
      const bool workFolder = call.op == "CreatePrivateDirectory" && call.detail.find("~sfx") != std::string::npos;
      if (entryIo || workFolder) continue;
      const std::string row = std::string(warm ? "warm: " : "cold: ") + call.op + " " + std::to_string(nth) + " " + call.detail;
      fake::Reset();
      fake::Sys().childExitCode = kChildExit;
      fake::Sys().nodes = state;
      fake::Sys().faults = {{call.op, nth, kInjected}};
      EXPECT_EQ(Run(), kChildExit) << row;
      EXPECT_TRUE(fake::Sys().boxes.empty()) << row << ": " << (fake::Sys().boxes.empty() ? "" : fake::Sys().boxes[0].text);
      EXPECT_EQ(fake::Sys().launches.size(), 1u) << row;
      EXPECT_EQ(fake::ListTree("C:\\TEMP"), std::vector<std::string>{}) << row;
      for (const std::string& p : Kept())
        EXPECT_TRUE(p.find(".part-") == std::string::npos || p.find(".stale-") != std::string::npos) << row << ": " << p;
    }
    for (const char* op : {"GetFileFacts", "OpenInputFile", "CurrentFileTime", "IsElevated"})
      EXPECT_GT(seen[op], 0) << op << (warm ? " (warm)" : " (cold)");
    EXPECT_EQ(seen["IsPrivateFolder"] > 0, warm);
    EXPECT_GT(seen[warm ? "ReadFile" : "MoveFolder"], 0);
  }
}

}  // namespace
