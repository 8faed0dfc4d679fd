#include "tests/unit/test_support.h"

#include <regex>

using namespace testing_support;

namespace {

class MainSequenceTest : public StubTest {};

TEST_F(MainSequenceTest, TheStagesRunInOrder) {
  fake::Sys().commandLine = u"app.exe one";
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0u);
  // The launch settings come first: they say where the working folder goes.
  std::vector<int> order = {
      fake::IndexOfCall("OpenSelfFile"),           fake::IndexOfCall("ReadFile"),
      fake::IndexOfCall("GetUserUiLanguage"),      fake::IndexOfCall("CreateWindow"),
      fake::IndexOfCall("PeekMessage"),            fake::IndexOfCall("GetTempPath"),
      fake::IndexOfCall("CreatePrivateDirectory"), fake::IndexOfCall("GetFileSize"),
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
  EXPECT_LT(painted, fake::IndexOfCall("CreatePrivateDirectory")) << "the first paint comes before any work";
}

// The own file is opened before the window and the working folder are made, so
// a run that cannot open it shows only the box and makes nothing.
TEST_F(MainSequenceTest, AnOwnFileThatCannotBeOpenedEndsWithTheSystemsCode) {
  for (uint32_t code : {5u, 32u}) {
    fake::Reset();
    fake::Sys().faults.push_back({"OpenSelfFile", 1, code});
    EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0xFFFFFFFFu);
    ASSERT_EQ(fake::Sys().boxes.size(), 1u);
    EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, code));
    EXPECT_TRUE(fake::Sys().windows.empty());
    EXPECT_EQ(fake::IndexOfCall("CreatePrivateDirectory"), -1);
    EXPECT_TRUE(fake::Sys().touched.empty());
  }
}

// A name the ANSI code page cannot hold would come back from it as another file's name
// (full-width letters as plain ones), so the stub opens its file by the wide path alone.
TEST_F(MainSequenceTest, TheOwnFileIsOpenedByItsTruePathNotByALookAlike) {
  const std::u16string genuine = u"C:\\Downloads\\\uFF53\uFF45\uFF54\uFF55\uFF50.exe";
  fake::Sys().wideModulePath = genuine;
  fake::PutFile("C:\\Downloads\\setup.exe", Distributable({MakeEntry("planted.exe", "evil", true)}));
  fake::PutFile(fake::FileKey(genuine), Distributable({MakeEntry("genuine.exe", "good", true)}));
  EXPECT_EQ(fake::RunStub(), 0u);
  ASSERT_EQ(fake::Sys().launches.size(), 1u);
  EXPECT_EQ(fake::Sys().launches[0].file, kWork + "genuine.exe");
}

TEST_F(MainSequenceTest, AModulePathLongerThanTheOldBufferIsNeverCut) {
  const std::string deep = "C:\\Downloads\\" + std::string(300, 'd') + "\\app.exe";
  fake::Sys().modulePath = deep;
  fake::PutFile(deep.substr(0, 312), Distributable({MakeEntry("cut.exe", "evil", true)}));  // what a cut path names
  fake::PutFile(deep, Distributable({MakeEntry("whole.exe", "good", true)}));
  EXPECT_EQ(fake::RunStub(), 0u);
  ASSERT_EQ(fake::Sys().launches.size(), 1u);
  EXPECT_EQ(fake::Sys().launches[0].file, kWork + "whole.exe");
}

// SelfPath names the stub in its messages: exact in the ANSI code page, or by its short
// form when only that one is, or else as near as the code page comes.
TEST_F(MainSequenceTest, TheStubIsNamedByAnAnsiPathThatNamesItExactlyWhereThereIsOne) {
  struct Case {
    std::u16string module;
    std::u16string shortForm;  // empty: the path is its own short form
    std::string subject;
  } cases[] = {
      {u"C:\\Downloads\\caf\u00E9 \u20AC.exe", u"", "C:\\Downloads\\caf\xE9 \x80.exe"},
      {u"C:\\Downloads\\\u674E\\app.exe", u"C:\\DOWNLO~1\\4E8C~1\\app.exe", "C:\\DOWNLO~1\\4E8C~1\\app.exe"},
      {u"C:\\Downloads\\\uFF53\uFF45\uFF54\uFF55\uFF50.exe", u"", "C:\\Downloads\\?????.exe"},
      {u"C:\\Downloads\\\u2603.exe", u"C:\\DOWNLO~1\\\u2603.exe", "C:\\Downloads\\?.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    fake::Reset();
    fake::Sys().wideModulePath = c.module;
    if (!c.shortForm.empty()) fake::Sys().shortPaths[c.module] = c.shortForm;
    fake::PutFile(fake::FileKey(c.module), SmallImage());  // no payload: 193
    EXPECT_EQ(fake::RunStub(), 0xFFFFFFFFu);
    ASSERT_EQ(fake::Sys().boxes.size(), 1u);
    EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(c.subject, 193));
    EXPECT_TRUE(LeftInTemp().empty());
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

TEST_F(MainSequenceTest, TheWorkFolderIsMadeByThisRunForTheUserAlone) {
  bool privateAtLaunch = false;
  fake::Sys().onLaunch = [&] { privateAtLaunch = fake::Find(kWork)->privateAccess; };
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0u);
  EXPECT_TRUE(privateAtLaunch);
  EXPECT_EQ(fake::IndexOfCall("CreateDirectory"), -1) << "the temporary folder exists already";
}

// Parents of the working folder that this run made (the temporary folder did not
// exist) go again at the end, as far as they are empty; folders that were there stay.
TEST_F(MainSequenceTest, MissingParentsOfTheWorkFolderAreMadeFirstAndRemovedAfter) {
  struct Case {
    std::string what;
    std::string existing;  // a folder there before the run
    std::string leftByProgram;  // a file the program leaves
    std::vector<std::string> staying;
  } cases[] = {
      {"none there", "", "", {}},
      {"the top one there", "C:\\Users\\other", "", {"C:\\Users", "C:\\Users\\other"}},
      {"a file left in one", "", "C:\\Users\\me\\note.txt", {"C:\\Users", "C:\\Users\\me", "C:\\Users\\me\\note.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    fake::Sys().tempPath = "C:\\Users\\me\\Temp\\";
    if (!c.existing.empty()) fake::PutFolder(c.existing);
    bool madeAtLaunch = false;
    fake::Sys().onLaunch = [&] {
      madeAtLaunch = fake::Exists("C:\\Users\\me\\Temp");
      if (!c.leftByProgram.empty()) fake::PutFile(c.leftByProgram, "x");
    };
    EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0u);
    EXPECT_EQ(fake::Sys().launches.at(0).directory, "C:\\Users\\me\\Temp\\~sfx0000001F\\");
    EXPECT_TRUE(madeAtLaunch);
    EXPECT_EQ(fake::ListTree("C:\\Users"), std::vector<std::string>(c.staying.begin() + (c.staying.empty() ? 0 : 1), c.staying.end()));
    EXPECT_EQ(fake::Exists("C:\\Users"), !c.staying.empty());
  }
}

// The launched program swaps a folder of the run, or the working folder itself, for a
// link to a folder that holds files and folders of the same names: the clean-up deletes,
// removes and changes nothing through it, and leaves the link (with the folders above
// it) where it is.
TEST_F(MainSequenceTest, TheCleanUpDeletesNothingThroughALinkPutIntoTheWorkFolder) {
  const std::string top = kWork.substr(0, kWork.size() - 1);
  struct Case {
    std::string what;
    std::string replaced;  // the folder of the run that becomes a link
    std::vector<std::string> staying;
  } cases[] = {{"a subfolder", kWork + "bin\\data", {top, kWork + "bin", kWork + "bin\\data"}},
               {"a folder above it", kWork + "bin", {top, kWork + "bin"}},
               {"the working folder itself", top, {top}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    fake::PutFile("C:\\Important\\b.txt", "keep");
    fake::PutFile("C:\\Important\\data\\b.txt", "keep");
    fake::PutFile("C:\\Important\\a.exe", "keep");
    fake::PutFile("C:\\Important\\bin\\a.exe", "keep");
    fake::PutFile("C:\\Important\\bin\\data\\b.txt", "keep");
    fake::PutFolder("C:\\Important\\bin\\empty");
    fake::Sys().onLaunch = [&] {
      for (const auto& path : fake::ListTree(c.replaced)) fake::Sys().nodes.erase(fake::Widen(path));
      fake::Sys().nodes.erase(fake::Widen(c.replaced));
      fake::PutLink(c.replaced, "C:\\Important");
    };
    const std::vector<std::string> important = fake::ListTree("C:\\Important");
    EXPECT_EQ(RunWith(Distributable({MakeEntry("bin\\a.exe", "abc", true), MakeEntry("bin\\data\\b.txt", "b")})), 0u);
    EXPECT_EQ(fake::ListTree("C:\\Important"), important);
    for (const auto& path : fake::Sys().touched) EXPECT_NE(path.rfind("C:\\Important", 0), 0u) << path;
    EXPECT_EQ(LeftInTemp(), c.staying);
  }
}

// A name taken already is tried again with a suffix no one can foresee, so folders
// planted for every likely name cannot block the run.
TEST_F(MainSequenceTest, APlantedFolderOfTheRunsNameIsNeverUsedOrTouched) {
  const std::string base = "C:\\TEMP\\~sfx0000001F";
  auto plant = [&] {
    fake::PutFile(kWork + "version.dll", "planted");
    for (int i = 1; i < 100; ++i) fake::PutFolder(base + "-" + std::to_string(i));
  };
  plant();
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0u);
  std::string first = fake::Sys().launches.at(0).directory;
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(C:\\TEMP\\~sfx0000001F-[0-9A-F]{8}\\)"))) << first;

  // The next try's name is taken too: a third one is made.
  fake::Reset();
  plant();
  fake::PutFolder(first);
  fake::Sys().touched.clear();
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0u);
  std::string expected = fake::Sys().launches.at(0).directory;
  EXPECT_NE(expected, first);
  EXPECT_EQ(fake::CallsOf("RandomNumber").size(), 2u);
  EXPECT_EQ(fake::Sys().launches.at(0).file, expected + "a.exe");
  EXPECT_EQ(fake::Find(kWork + "version.dll")->data, "planted");
  for (const auto& path : fake::Sys().touched)
    EXPECT_EQ(path.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << " touched " << path;
  EXPECT_FALSE(fake::Exists(expected));
  EXPECT_TRUE(fake::Exists(first));
}

TEST_F(MainSequenceTest, AWorkFolderThatCannotBeMadeEndsTheRunAtOnce) {
  struct Case {
    std::string what;
    fake::Fault fault;
    size_t tries;
    uint32_t code;
  } cases[] = {
      {"refused", {"CreatePrivateDirectory", 1, 5}, 1, 5},
      {"every name taken", {"CreatePrivateDirectory", 0, 183}, 100, 183},
  };
  for (const auto& c : cases) {
    fake::Reset();
    fake::Sys().faults.push_back(c.fault);
    fake::Sys().touched.clear();
    EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0xFFFFFFFFu) << c.what;
    auto tries = fake::CallsOf("CreatePrivateDirectory");
    ASSERT_EQ(tries.size(), c.tries) << c.what;
    ASSERT_EQ(fake::Sys().boxes.size(), 1u) << c.what;
    EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(tries.back().detail, c.code)) << c.what;
    EXPECT_EQ(fake::IndexOfCall("GetFileSize"), -1) << c.what << ": the payload is not scanned";
    EXPECT_TRUE(fake::Sys().touched.empty()) << c.what;
    EXPECT_TRUE(LeftInTemp().empty()) << c.what;
  }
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
