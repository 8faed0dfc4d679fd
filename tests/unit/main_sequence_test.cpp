#include "tests/unit/test_support.h"

using namespace testing_support;

namespace {

class MainSequenceTest : public StubTest {};

TEST_F(MainSequenceTest, TheStagesRunInOrder) {
  fake::Sys().commandLine = "app.exe one";
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0u);
  std::vector<int> order = {
      fake::IndexOfCall("GetSystemDefaultLangId"), fake::IndexOfCall("CreateWindow"),
      fake::IndexOfCall("PeekMessage"),            fake::IndexOfCall("GetTempPath"),
      fake::IndexOfCall("CreateDirectory"),        fake::IndexOfCall("OpenSelfFile"),
      fake::IndexOfCall("CreateOutputFile"),       fake::IndexOfCall("CloseHandle", kSelf),
      fake::IndexOfCall("DestroyWindow"),          fake::IndexOfCall("GetCommandLine"),
      fake::IndexOfCall("ShellExecute"),           fake::IndexOfCall("DeleteFile"),
      fake::IndexOfCall("RemoveDirectory"),        fake::IndexOfCall("ExitProcess"),
  };
  for (size_t i = 0; i < order.size(); ++i) EXPECT_GE(order[i], 0) << i;
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(fake::IndexOfCall("ShowErrorBox"), -1);
}

TEST_F(MainSequenceTest, TheWindowIsUpFromBeforeTheWorkFolderUntilTheLaunch) {
  fake::Sys().onLaunch = [] {
    for (const auto& [w, record] : fake::Sys().windows) EXPECT_FALSE(record.alive);
  };
  RunWith(Distributable({MakeEntry("a.exe", "abc", true)}));
  int painted = fake::IndexOfCall("BeginPaint");
  EXPECT_GE(painted, 0);
  EXPECT_LT(painted, fake::IndexOfCall("CreateDirectory")) << "the first paint comes before any work";
}

TEST_F(MainSequenceTest, AnOwnFileThatCannotBeOpenedEndsWithTheSystemsCode) {
  for (uint32_t code : {5u, 32u}) {
    fake::Reset();
    fake::Sys().faults.push_back({"OpenSelfFile", 1, code});
    EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0xFFFFFFFFu);
    ASSERT_EQ(fake::Sys().boxes.size(), 1u);
    EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, code));
    EXPECT_TRUE(fake::Sys().boxes[0].progressWindowAlive);
    EXPECT_FALSE(fake::Exists(kWork)) << "the empty working folder is removed";
  }
}

TEST_F(MainSequenceTest, AFailedCloseOfTheOwnFileIsReported) {
  fake::Sys().faults.push_back({"CloseHandle", 0, 6, -1, kSelf});
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0xFFFFFFFFu);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 6));
  EXPECT_TRUE(fake::Sys().launches.empty());
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(MainSequenceTest, AnExistingFolderOfTheSameNameIsUsed) {
  fake::PutFolder(kWork);
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0u);
  EXPECT_TRUE(LeftInTemp().empty());
}

// Every operation of a clean run failing in turn: the run still ends through
// the one exit, with one box at most, and leaves nothing behind.
TEST_F(MainSequenceTest, EveryCallOfACleanRunFailingInTurnEndsCleanly) {
  std::string file = Distributable(
      {MakeEntry("bin\\a.exe", std::string(600000, 'a'), true), MakeEntry("bin\\data\\b.txt", "b", false, 0x21)});
  RunWith(file);
  const size_t calls = fake::Sys().calls.size();
  ASSERT_GT(calls, 50u);
  for (bool shortMove : {false, true}) {
    for (size_t index = 0; index < calls; ++index) {
      fake::Reset();
      fake::Sys().failCallIndex = int64_t(index);
      fake::Sys().failCallError = 1117;
      fake::Sys().failCallShort = shortMove;
      uint32_t code = RunWith(file);
      std::string at = std::to_string(index) + (shortMove ? " short" : "");
      // Without memory even the message cannot be made; the run still ends with -1.
      bool outOfMemory = fake::Sys().calls[index].op.find("Memory") != std::string::npos;
      EXPECT_LE(fake::Sys().boxes.size(), 1u) << at;
      if (!outOfMemory) EXPECT_EQ(code == 0xFFFFFFFFu, fake::Sys().boxes.size() == 1) << at << " " << fake::Sys().calls[index].op;
      EXPECT_EQ(fake::CallsOf("ExitProcess").size(), 1u) << at;
      if (!fake::Sys().boxes.empty()) EXPECT_TRUE(fake::Sys().launches.empty()) << at;
    }
  }
}

}  // namespace
