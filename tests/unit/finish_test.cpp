#include <functional>

#include "tests/unit/test_support.h"

using namespace testing_support;

namespace {

class FinishTest : public StubTest {
 protected:
  // The double ends a run by throwing RunEnded, so the exit code arrives in the catch. A plain
  // return from FinishRun is recorded as a failure, and the 0 after it only satisfies the
  // signature.
  uint32_t Finish(const std::string& subject, uint32_t code) {
    try {
      FinishRun(subject.c_str(), code);
    } catch (const fake::RunEnded& end) {
      return end.exitCode;
    }
    ADD_FAILURE() << "FinishRun returned";
    return 0;
  }
  std::string TrimmedText(uint32_t code) {
    Text t{};
    SystemErrorText(code, t);
    std::string s = TextBytes(t);
    TextRelease(t);
    return s;
  }
  // The explicit length lets a list hold empty entries or lack its last carriage return, both of
  // which the walk is tested with.
  void SetList(const std::string& list) {
    TextClear(ExtractedList);
    TextAppend(ExtractedList, list.data(), int(list.size()));
  }
  // The paths the walk deleted or tried to, in order (a refused delete is tried
  // once more after the attributes are cleared; that second try is not counted).
  std::vector<std::string> Deleted() {
    std::vector<std::string> paths;
    const auto& calls = fake::Sys().calls;
    // The log DeleteFile, SetFileAttributes, DeleteFile for one path yields that path once,
    // because the second delete directly follows the attribute call. The i >= 1 test keeps the
    // first call from looking before the log.
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].op == "DeleteFile" && !(i >= 1 && calls[i - 1].op == "SetFileAttributes")) paths.push_back(calls[i].detail);
    return paths;
  }
};

// Trimming works from the end and stops at the first character worth keeping: "Version 1.0\t.\r\n
// \x01" loses six characters and keeps the full stop inside 1.0. A text made only of such
// characters becomes empty.
TEST_F(FinishTest, SystemTextsLoseTrailingSpacesControlsAndFullStops) {
  struct Case {
    std::string text, trimmed;
  } cases[] = {
      {"Access is denied.\r\n", "Access is denied"},
      {"Odd. . ", "Odd"},
      {"Version 1.0\t.\r\n \x01", "Version 1.0"},
      {"Keep.it", "Keep.it"},
      {"...\r\n", ""},
      {std::string(255, 'x'), std::string(255, 'x')},
      {std::string(256, 'x'), ""},  // does not fit the 256-byte buffer with its NUL
  };
  for (const auto& c : cases) {
    fake::Sys().messages[7777] = c.text;
    EXPECT_EQ(TrimmedText(7777), c.trimmed) << c.text;
  }
  EXPECT_EQ(TrimmedText(4242), "") << "a code without a text";
}

// Only the first %1 is replaced; a second one stays as literal text. Without an insert, the
// subject, the separator and the text follow each other, and an empty system text still leaves the
// subject and separator.
TEST_F(FinishTest, MessagePutsTheSubjectInPlaceOfTheFirstInsertOrAboveTheText) {
  struct Case {
    std::string systemText, expected;
  } cases[] = {
      {"%1 is not a valid Win32 application.\r\n", "C:\\x.exe is not a valid Win32 application"},
      {"Both %1 and %1.\r\n", "Both C:\\x.exe and %1"},
      {"Access is denied.\r\n", "C:\\x.exe\r\n\r\nAccess is denied"},
      {"", "C:\\x.exe\r\n\r\n"},
  };
  for (const auto& c : cases) {
    fake::Sys().messages[7777] = c.systemText;
    Text m{};
    BuildFailureMessage("C:\\x.exe", 7777, "\r\n\r\n", m);
    EXPECT_EQ(std::string(TextBytes(m)), c.expected) << c.systemText;
    TextRelease(m);
  }
}

TEST_F(FinishTest, AFailureShowsOneBoxThenReleasesTheWindowAndEndsWithMinusOne) {
  CreateProgressWindow();
  Window window = ProgressWindow;
  EXPECT_EQ(Finish("C:\\x.exe", 5), 0xFFFFFFFFu);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_EQ(fake::Sys().boxes[0].text, "C:\\x.exe\r\n\r\nAccess is denied");
  EXPECT_TRUE(fake::Sys().boxes[0].progressWindowAlive);
  int box = fake::IndexOfCall("ShowErrorBox");
  int destroy = fake::IndexOfCall("DestroyWindow");
  int textFont = fake::IndexOfCall("DeleteObject", "1");
  int smallFont = fake::IndexOfCall("DeleteObject", "2");
  // A call that is missing from the log has index -1, so this chain also fails if the window or
  // either font is never released. The box has to come first because the progress window must
  // still be alive while it is shown.
  EXPECT_TRUE(box < destroy && destroy < textFont && textFont < smallFont);
  EXPECT_FALSE(fake::Sys().windows[window].alive);
  EXPECT_EQ(ProgressWindow, window) << "the handles keep their values";
}

// The box is titled with the product's name the distributable carries (string 65442, whole in
// UTF-16, whatever the code page), and has the system's default caption without one.
TEST_F(FinishTest, TheBoxIsTitledWithTheProductsNameWhereThereIsOne) {
  struct Case {
    std::optional<std::string> name;      // string 65442, UTF-8
    std::optional<std::string> caption;   // the box's, UTF-8
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"Example Suite", "Example Suite"},
      {"Ünïcode ✓", "Ünïcode ✓"},  // the check mark too, which no ANSI code page has
  };
  for (const auto& c : cases) {
    fake::Reset();
    if (c.name) fake::Sys().strings[65442] = *c.name;
    EXPECT_EQ(Finish("C:\\x.exe", 5), 0xFFFFFFFFu);
    ASSERT_EQ(fake::Sys().boxes.size(), 1u);
    EXPECT_EQ(fake::Sys().boxes[0].caption, c.caption) << c.name.value_or("(none)");
    EXPECT_EQ(fake::Sys().boxes[0].text, "C:\\x.exe\r\n\r\nAccess is denied");
  }
}

TEST_F(FinishTest, CodeZeroShowsNothingKeepsTheExitCodeAndStillCleansUp) {
  CreateProgressWindow();
  TextAppendZ(WorkFolder, "C:\\TEMP\\w\\");
  fake::PutFile("C:\\TEMP\\w\\sub\\a.txt", "a");
  SetList("C:\\TEMP\\w\\sub\\a.txt\r");
  // With code 0 the run ends with the started program's exit code, so 7 must come back instead of
  // the failure value.
  ProcessExitCode = 7;
  EXPECT_EQ(Finish("", 0), 7u);
  EXPECT_TRUE(fake::Sys().boxes.empty());
  EXPECT_EQ(fake::IndexOfCall("DestroyWindow"), -1);
  EXPECT_TRUE(LeftInTemp().empty());
}

// A carriage return ends an entry, so a path after the last one is not yet an entry and is left
// alone: "C:\A\rC:\B" deletes only C:\A. Empty entries are not skipped; each leads to a delete of
// an empty path.
TEST_F(FinishTest, TheListIsWalkedInOrderUpToItsLastCarriageReturn) {
  struct Case {
    std::string list;
    std::vector<std::string> deleted;
  } cases[] = {
      {"", {}},
      {"C:\\A\rC:\\B\r", {"C:\\A", "C:\\B"}},
      {"C:\\A\rC:\\B", {"C:\\A"}},
      {"\r\rC:\\A\r", {"", "", "C:\\A"}},
  };
  for (const auto& c : cases) {
    fake::Reset();
    SetList(c.list);
    Finish("", 0);
    EXPECT_EQ(Deleted(), c.deleted) << c.list;
  }
}

TEST_F(FinishTest, ListedFilesGoWhateverTheirAttributesAndMissingOnesCostNothing) {
  TextAppendZ(WorkFolder, "C:\\TEMP\\w\\");
  // The three attribute bits are read-only, hidden and system. Read-only makes the first delete
  // fail, so the file goes only after its attributes are cleared.
  fake::PutFile("C:\\TEMP\\w\\ro.txt", "r", 0x01 | 0x02 | 0x04);
  SetList("C:\\TEMP\\w\\never.txt\rC:\\TEMP\\w\\ro.txt\r");
  Finish("", 0);
  EXPECT_TRUE(LeftInTemp().empty());
  EXPECT_FALSE(fake::Exists("C:\\TEMP\\w"));
}

TEST_F(FinishTest, TheFileBeingWrittenIsClosedBeforeItIsDeleted) {
  TextAppendZ(WorkFolder, "C:\\TEMP\\w\\");
  fake::PutFolder("C:\\TEMP\\w");
  // The handle is left open in OutputFile, as after a write that failed halfway. An open file
  // could not be deleted, so the clean-up has to close it first.
  OutputFile = os::CreateOutputFile("C:\\TEMP\\w\\half.bin");
  SetList("C:\\TEMP\\w\\half.bin\r");
  Finish("C:\\TEMP\\w\\half.bin", 29);
  EXPECT_TRUE(fake::Sys().openFiles.empty());
  EXPECT_TRUE(LeftInTemp().empty());
}

// Each round uses up two refusals and rounds are 100 ms apart. With 3 refusals the second round
// succeeds after one wait; with 19 the tenth succeeds after nine waits, 900 ms. A file that stays
// busy costs 19 waits, 1900 ms, and is then left behind.
TEST_F(FinishTest, ABusyFileIsTriedAgainForAboutTwoSecondsAtMost) {
  // A busy file refuses both the delete and the one after its attributes are cleared.
  struct Case {
    int busyFor;  // refused deletes
    bool removed;
    uint64_t slept;
  } cases[] = {{0, true, 0}, {3, true, 100}, {19, true, 900}, {1000, false, 1900}};
  for (const auto& c : cases) {
    fake::Reset();
    TextAppendZ(WorkFolder, "C:\\TEMP\\w\\");
    fake::PutFile("C:\\TEMP\\w\\console.exe", "x");
    fake::Sys().busy["C:\\TEMP\\w\\console.exe"] = c.busyFor;
    SetList("C:\\TEMP\\w\\console.exe\r");
    Finish("", 0);
    EXPECT_EQ(!fake::Exists("C:\\TEMP\\w"), c.removed) << c.busyFor;
    EXPECT_LE(fake::Sys().sleptMilliseconds, 2000u) << c.busyFor;
    EXPECT_EQ(fake::Sys().sleptMilliseconds, c.slept) << c.busyFor;
  }
}

// Only what may go after a pause is waited for: a file of the run in use (or still mapped), a
// folder in use, a failure the system does not call settled. What the launched program made and
// left stays at once, with the folders that hold it, and the run's own files still go.
TEST_F(FinishTest, TheCleanUpWaitsOnlyForWhatAPauseCanFree) {
  const std::string work = "C:\\TEMP\\w\\";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> left;  // below the working folder afterwards
    uint64_t slept;
  } cases[] = {
      {"nothing else", [] {}, {}, 0},
      {"a file the program wrote beside its own", [&] { fake::PutFile(work + "settings.ini", "s"); },
       {work + "settings.ini"}, 0},
      {"a folder the program made, with its log", [&] { fake::PutFile(work + "logs\\run.log", "l"); },
       {work + "logs", work + "logs\\run.log"}, 0},
      {"a hidden folder the program made", [&] { fake::PutFolder(work + "cache", 0x12); }, {work + "cache"}, 0},
      {"a file of the run busy for three refusals, beside one the program left",
       [&] {
         fake::PutFile(work + "settings.ini", "s");
         fake::Sys().busy[work + "bin\\app.exe"] = 3;
       },
       {work + "settings.ini"}, 100},
      {"a file of the run that stays busy, beside one the program left",
       [&] {
         fake::PutFile(work + "settings.ini", "s");
         fake::Sys().busy[work + "bin\\app.exe"] = 1000;
       },
       {work + "bin", work + "bin\\app.exe", work + "settings.ini"}, 1900},
      {"a program file still mapped at the first try (access denied)",
       [] {
         fake::Sys().faults.push_back({"DeleteFile", 1, 5, -1, "app.exe"});
         fake::Sys().faults.push_back({"DeleteFile", 2, 5, -1, "app.exe"});
       },
       {}, 100},
      {"the working folder in use twice (another's current folder)", [&] { fake::Sys().busy["C:\\TEMP\\w"] = 2; }, {},
       200},
      {"the folder's listing failing once with an I/O error", [] { fake::Sys().faults.push_back({"FindFirstFile", 1, 1117}); },
       {}, 100},
  };
  for (const auto& c : cases) {
    fake::Reset();
    TextClear(WorkFolder);
    TextAppendZ(WorkFolder, work.c_str());
    fake::PutFile(work + "bin\\app.exe", "MZ");
    fake::PutFile(work + "readme.txt", "r", 0x21);
    SetList(work + "bin\\app.exe\r" + work + "readme.txt\r");
    c.arrange();
    Finish("", 0);
    std::vector<std::string> left;
    if (fake::Exists(work.substr(0, work.size() - 1))) left = fake::ListTree(work.substr(0, work.size() - 1));
    EXPECT_EQ(left, c.left) << c.what;
    EXPECT_EQ(fake::Sys().sleptMilliseconds, c.slept) << c.what;
    EXPECT_EQ(fake::CallsOf("Sleep").size(), size_t(c.slept / 100)) << c.what;
  }
}

// WorkFolder names a folder that was never created, which must count as already removed and not as
// busy.
TEST_F(FinishTest, AWorkFolderThatIsGoneIsNotWaitedFor) {
  TextAppendZ(WorkFolder, "C:\\TEMP\\never\\");
  Finish("", 0);
  EXPECT_EQ(fake::Sys().sleptMilliseconds, 0u);
}

// Deleting needs no memory, so no memory for the message ends the report, not the clean-up.
TEST_F(FinishTest, AFailureWhileEndingDoesNotStartASecondReportButStillCleansUp) {
  TextAppendZ(WorkFolder, kWork.c_str());
  fake::PutFile(kWork + "sub\\a.txt", "a", 0x21);
  fake::PutFile(kWork + "b.txt", "b");
  SetList(kWork + "sub\\a.txt\r" + kWork + "b.txt\r");
  // The faults are added after the list and folder texts are filled, since those appends may need
  // memory themselves. Code 8 is the system's out-of-memory error.
  fake::Sys().faults.push_back({"AllocateMemory", 0, 8});
  fake::Sys().faults.push_back({"ReallocateMemory", 0, 8});
  EXPECT_EQ(Finish("C:\\x.exe", 5), 0xFFFFFFFFu);
  EXPECT_TRUE(fake::Sys().boxes.empty());
  // Running out of memory while building the message is itself a failure during the ending. A
  // single ExitProcess shows that it did not begin a second ending.
  EXPECT_EQ(fake::CallsOf("ExitProcess").size(), 1u);
  EXPECT_TRUE(LeftInTemp().empty());
}

}  // namespace
