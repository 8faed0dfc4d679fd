#include "tests/unit/test_support.h"

using namespace testing_support;

namespace {

class LaunchTest : public StubTest {
 protected:
  std::string Parameters(const std::string& commandLine) {
    Text p{};
    BuildRunParameters(commandLine.c_str(), p);
    std::string s = TextBytes(p);
    TextRelease(p);
    return s;
  }
  uint32_t Launch() {
    try {
      LaunchPackagedProgram();
    } catch (const fake::RunEnded& end) {
      return end.exitCode;
    }
    ADD_FAILURE() << "the launch returned";
    return 0;
  }
  void ExtractedTarget() {
    TextAppendZ(WorkFolder, kWork.c_str());
    fake::PutFile(kWork + "app.exe", "MZ");
    TextAppendZ(RunTarget, (kWork + "app.exe").c_str());
    TextAppendZ(ExtractedList, (kWork + "app.exe\r").c_str());
  }
};

TEST_F(LaunchTest, ArgumentsAfterTheProgramNameAreForwardedEachInQuotes) {
  struct Case {
    std::string commandLine, parameters;
  } cases[] = {
      {"app.exe", ""},
      {"\"C:\\Downloads\\app.exe\"", ""},
      {"app.exe alpha \"beta gamma\"", " \"alpha\" \"beta gamma\""},
      {"app.exe \"\" x", " \"x\""},                          // a lone pair forms no argument
      {"app.exe \"\"\"\" x", " \"x\""},
      {"app.exe a\"b c\"d", " \"ab cd\""},                     // a quoted section inside an argument
      {"app.exe C:\\dir\\ next", " \"C:\\dir\\\" \"next\""},    // nothing is escaped
      {"app.exe \\\"x", " \"\\x\""},                          // a backslash escapes nothing
      {"app.exe\t\tone\r\ntwo  ", " \"one\" \"two\""},
      {"app.exe \"open ended", " \"open ended\""},
      {"app.exe x \"", " \"x\""},                              // a lone quote at the end is empty
      {"\"My App\\app.exe\"arg b", " \"b\""},          // the name runs on after its quotes
      {"app.exe \xE9t\xE9", " \"\xE9t\xE9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Parameters(c.commandLine), c.parameters) << c.commandLine;
}

TEST_F(LaunchTest, TwoArgumentsMakeTwentyOneCharacters) {
  EXPECT_EQ(Parameters("app.exe alpha \"beta gamma\"").size(), 21u);
}

TEST_F(LaunchTest, DoubleByteCharactersAreSteppedAsOne) {
  fake::Sys().codePage = 932;
  // 0x81 0x40 is the ideographic space in Shift-JIS, 0x83 0x22 a character whose trail byte is a quote.
  EXPECT_EQ(Parameters("app.exe \x83\x22x y"), " \"\x83\x22x\" \"y\"");
  EXPECT_EQ(Parameters("app.exe \x81\x40"), " \"\x81\x40\"");
}

TEST_F(LaunchTest, TheMarkedProgramStartsInTheWorkFolderAndItsExitCodePassesThrough) {
  for (uint32_t code : {0u, 3u, 0x80000000u, 0xFFFFFFFEu}) {
    fake::Reset();
    ExtractedTarget();
    fake::Sys().commandLine = "\"C:\\Downloads\\app.exe\" alpha \"beta gamma\"";
    fake::Sys().childExitCode = code;
    EXPECT_EQ(Launch(), code);
    ASSERT_EQ(fake::Sys().launches.size(), 1u);
    const auto& launch = fake::Sys().launches[0];
    EXPECT_EQ(launch.file, kWork + "app.exe");
    EXPECT_EQ(launch.parameters, " \"alpha\" \"beta gamma\"");
    EXPECT_EQ(launch.directory, kWork);
    EXPECT_TRUE(fake::Sys().boxes.empty());
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

TEST_F(LaunchTest, NoArgumentsGiveAnEmptyParameterTextNotNull) {
  ExtractedTarget();
  Launch();
  EXPECT_EQ(fake::Sys().launches.at(0).parameters, "");
}

TEST_F(LaunchTest, TheWindowIsClosedBeforeTheProgramStarts) {
  ExtractedTarget();
  CreateProgressWindow();
  Window window = ProgressWindow;
  bool aliveAtLaunch = true;
  fake::Sys().onLaunch = [&] { aliveAtLaunch = fake::Sys().windows[window].alive; };
  Launch();
  EXPECT_FALSE(aliveAtLaunch);
  EXPECT_EQ(ProgressWindow, nullptr);
  EXPECT_EQ(TextFont, nullptr);
  EXPECT_EQ(SmallFont, nullptr);
}

TEST_F(LaunchTest, NoMarkedEntryReportsTheStubWhileTheWindowIsUp) {
  TextAppendZ(WorkFolder, kWork.c_str());
  CreateProgressWindow();
  EXPECT_EQ(Launch(), 0xFFFFFFFFu);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 193));
  EXPECT_TRUE(fake::Sys().boxes[0].progressWindowAlive);
  EXPECT_TRUE(fake::Sys().launches.empty());
}

TEST_F(LaunchTest, AStartThatFailsNamesTheTargetAndDeletesTheFiles) {
  ExtractedTarget();
  CreateProgressWindow();
  fake::Sys().faults.push_back({"ShellExecute", 1, 1155});
  fake::Sys().messages[1155] = "No application is associated with the specified file for this operation.\r\n";
  EXPECT_EQ(Launch(), 0xFFFFFFFFu);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kWork + "app.exe", 1155));
  EXPECT_FALSE(fake::Sys().boxes[0].progressWindowAlive);
  EXPECT_EQ(fake::Sys().refusedReleases, (std::vector<std::string>{"DestroyWindow", "DeleteObject", "DeleteObject"}));
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(LaunchTest, AStartWithoutAProcessEndsAtOnceWithZero) {
  ExtractedTarget();
  fake::Sys().launchStartsProcess = false;
  fake::Sys().childExitCode = 9;
  EXPECT_EQ(Launch(), 0u);
  EXPECT_EQ(fake::IndexOfCall("WaitForProcess"), -1);
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(LaunchTest, TheProcessHandleIsClosedAfterTheWaitAndTheExitCode) {
  ExtractedTarget();
  Launch();
  int wait = fake::IndexOfCall("WaitForProcess");
  int code = fake::IndexOfCall("GetExitCodeProcess");
  int close = fake::IndexOfCall("CloseHandle");
  EXPECT_TRUE(wait >= 0 && wait < code && code < close);
}

}  // namespace
