#include "tests/unit/test_support.h"

using namespace testing_support;

namespace {

class LaunchTest : public StubTest {
 protected:
  // The tail is converted to UTF-8 so that the expected texts can be plain strings and a mismatch
  // prints readably.
  std::string Tail(const std::u16string& commandLine) { return fake::Utf8(CommandLineTail(commandLine.c_str())); }
  // The launch ends the run itself on success as well as on failure, so both arrive here as
  // RunEnded and a return is an error.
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
    // The list entry needs its closing carriage return; without it the clean-up would pass over
    // the file, and the tests that expect nothing left would fail.
    TextAppendZ(ExtractedList, (kWork + "app.exe\r").c_str());
  }
};

// The program name ends as the system's parser ends argv[0]; what follows it, after the
// blanks, goes on unchanged, so the program splits the same arguments as on a direct start.
TEST_F(LaunchTest, TheTailAfterTheProgramNameIsPassedOnUnchanged) {
  struct Case {
    std::u16string commandLine;
    std::string tail;
  } cases[] = {
      {u"app.exe", ""},
      {u"\"C:\\Downloads\\app.exe\"", ""},
      {u"\"C:\\Downloads\\app.exe\"   ", ""},
      {u"app.exe alpha \"beta gamma\"", "alpha \"beta gamma\""},
      {u"app.exe x \"\" y", "x \"\" y"},                                // an empty argument stays
      {u"app.exe a\\\"b c\\\\", "a\\\"b c\\\\"},                     // backslashes and an escaped quote
      {u"app.exe \"C:\\some dir\\\" next", "\"C:\\some dir\\\" next"},
      {u"app.exe\t \tone\ttwo ", "one\ttwo "},                           // blanks inside and at the end stay
      {u"C:\\Downloads\\app.exe\tone two", "one two"},                  // an unquoted name ends at a tab too
      {u"\"C:\\My App\\app.exe\"arg b", "arg b"},                       // the quoted name ends at its quote
      {u"C:\\My App\\app.exe x", "App\\app.exe x"},                      // an unquoted one at the first blank
      {u"\"C:\\open ended", ""},
      {u"app.exe \"safe\uFF02 --injected \uFF02\"", "\"safe\uFF02 --injected \uFF02\""},  // full-width quotes are no quotes
      {u"app.exe \u0414\u043C\u0438\u0442\u0440\u0438\u0439 \u674E \u2603 \U0001F600",
       "\u0414\u043C\u0438\u0442\u0440\u0438\u0439 \u674E \u2603 \U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tail(c.commandLine), c.tail) << fake::Utf8(c.commandLine);
}

// The arguments are 400 times 6 characters, 2400 in all, so a small fixed buffer would cut them.
// The blank at the very end must survive too.
TEST_F(LaunchTest, ALongTailIsPassedOnWhole) {
  std::u16string arguments;
  for (int i = 0; i < 400; ++i) arguments += u"\"a b\" ";
  EXPECT_EQ(Tail(u"\"x.exe\" " + arguments), fake::Utf8(arguments));
}

TEST_F(LaunchTest, TheMarkedProgramStartsInTheWorkFolderAndItsExitCodePassesThrough) {
  // The codes include values with the top bit set and one just below the stub's own failure value,
  // so a sign change, a cut to fewer bits or a mix-up with a failure would show.
  for (uint32_t code : {0u, 3u, 0x80000000u, 0xFFFFFFFEu}) {
    fake::Reset();
    // This appends to the stub's texts, so each round depends on the reset before it having
    // emptied them; otherwise the paths would double.
    ExtractedTarget();
    fake::Sys().commandLine = u"\"C:\\Downloads\\app.exe\" alpha \"beta gamma\"";
    fake::Sys().childExitCode = code;
    EXPECT_EQ(Launch(), code);
    ASSERT_EQ(fake::Sys().launches.size(), 1u);
    const auto& launch = fake::Sys().launches[0];
    EXPECT_EQ(launch.file, kWork + "app.exe");
    EXPECT_EQ(fake::Utf8(launch.parameters), "alpha \"beta gamma\"");
    EXPECT_EQ(launch.directory, kWork);
    EXPECT_TRUE(fake::Sys().boxes.empty());
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

TEST_F(LaunchTest, NoArgumentsGiveAnEmptyParameterTextNotNull) {
  ExtractedTarget();
  Launch();
  // The at() call throws if nothing was launched, so a missing launch fails the test instead of
  // reading past the end.
  EXPECT_EQ(fake::Utf8(fake::Sys().launches.at(0).parameters), "");
}

TEST_F(LaunchTest, TheWindowIsClosedBeforeTheProgramStarts) {
  ExtractedTarget();
  CreateProgressWindow();
  // The handle is kept here because the launch sets ProgressWindow to null, and the double is
  // asked about this window at the moment of the start.
  Window window = ProgressWindow;
  bool aliveAtLaunch = true;
  fake::Sys().onLaunch = [&] { aliveAtLaunch = fake::Sys().windows[window].alive; };
  Launch();
  EXPECT_FALSE(aliveAtLaunch);
  EXPECT_EQ(ProgressWindow, nullptr);
  EXPECT_EQ(TextFont, nullptr);
  EXPECT_EQ(SmallFont, nullptr);
}

// RunTarget stays empty here, as when no entry carries the mark. This has to be found before the
// window is closed, so the box still appears with the window behind it.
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
  // The launch had already released the window and both fonts and cleared their handles. The
  // ending releases them again without checking, and the double refuses all three, which must not
  // disturb the report or the clean-up.
  EXPECT_EQ(fake::Sys().refusedReleases, (std::vector<std::string>{"DestroyWindow", "DeleteObject", "DeleteObject"}));
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(LaunchTest, AStartWithoutAProcessEndsAtOnceWithZero) {
  ExtractedTarget();
  fake::Sys().launchStartsProcess = false;
  // The 9 is a decoy: with no process to ask, the run must end with 0 and never pick this value
  // up.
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
  // A missing call has index -1, so wait >= 0 together with the rising order proves that all three
  // took place. The exit code has to be read while the handle is still open.
  EXPECT_TRUE(wait >= 0 && wait < code && code < close);
}

}  // namespace
