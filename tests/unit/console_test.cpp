// The console personality: chosen by the image's subsystem, no window, failures
// as one line on standard error, the console's control events, and where the
// launched program learns it came from.
#include "tests/unit/test_support.h"

#include <optional>

using namespace testing_support;

namespace {

// Differs from both 0 and the 0xFFFFFFFF of a failed run, so a result of 7 can only be the
// launched program's own exit code passed on.
constexpr uint32_t kChildExit = 7;

// Each test starts as a console image whose program exits with kChildExit. Tests that call
// fake::Reset() in a loop lose that set-up and have to make it again for each case.
class ConsoleTest : public StubTest {
 protected:
  void SetUp() override {
    StubTest::SetUp();
    Console();
  }
  static void Console() {
    fake::Sys().imageSubsystem = 3;
    fake::Sys().childExitCode = kChildExit;
  }
  // b.txt has to stay the last entry: Damaged() finds its checksum by counting back from the end
  // of the file.
  static std::string Good() { return Distributable({MakeEntry("bin\\a.exe", "abc", true), MakeEntry("b.txt", "b")}); }
  static std::string Damaged() {
    std::string file = Good();
    file[file.size() - payload::kTerminatorSize - 1] ^= 1;  // b.txt's checksum no longer matches
    return file;
  }
  static size_t Count(const std::string& op) { return fake::CallsOf(op).size(); }
  // Runs the console's control handler as the system would, on a thread of its own:
  // true when it returned (its result in *handled), false when it was held there.
  static bool Control(uint32_t event, int* handled) {
    // The handler must be installed first, by ChoosePersonality() or by a run in progress. The
    // call is made directly on the test's thread, and being held there shows as fake::Held thrown
    // out of the handler, which leaves *handled as it was. Anything else thrown passes through to
    // the caller.
    try {
      *handled = fake::Sys().controlHandler(event);
      return true;
    } catch (const fake::Held&) {
      return false;
    }
  }
};

TEST_F(ConsoleTest, TheImagesSubsystemChoosesThePersonality) {
  struct Case {
    uint16_t subsystem;
    bool windowFunctions;  // they load (a console run never asks)
    bool window, handler;
  } cases[] = {{2, true, true, false}, {3, true, false, true}, {9, true, true, false},
               {2, false, false, true}};  // without them a windowed run goes on as a console one
  for (const Case& c : cases) {
    fake::Reset();
    fake::Sys().imageSubsystem = c.subsystem;
    fake::Sys().childExitCode = kChildExit;
    SCOPED_TRACE(std::to_string(c.subsystem) + (c.windowFunctions ? "" : " without the window's functions"));
    if (!c.windowFunctions) fake::Sys().faults.push_back({"LoadWindowFunctions", 0, 126});
    EXPECT_EQ(RunWith(Good()), kChildExit) << c.subsystem;
    EXPECT_EQ(Count("CreateWindow") == 1, c.window) << c.subsystem;
    EXPECT_EQ(Count("SetConsoleControlHandler") == 1, c.handler) << c.subsystem;
    EXPECT_EQ(fake::Sys().launches.size(), 1u) << c.subsystem;
    EXPECT_TRUE(LeftInTemp().empty()) << c.subsystem;
  }
}

TEST_F(ConsoleTest, NothingIsShownOrPaintedAndNoMessageIsPumped) {
  std::string big(3 * 524288 + 5, 'x');  // several chunks, each followed by a pump
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", big, true), MakeEntry("b.txt", "b")})), kChildExit);
  for (const char* op : {"RegisterWindowClass", "CreateWindow", "CreateFont", "PeekMessage", "BeginPaint",
                         "InvalidateRect", "GetUserUiLanguage", "ShowErrorBox"})
    EXPECT_EQ(Count(op), 0u) << op;
  EXPECT_TRUE(fake::Sys().draws.empty());
  EXPECT_TRUE(fake::Sys().consoleText.empty());
}

TEST_F(ConsoleTest, AFailureIsOneLineOnStandardErrorInTheFormOfItsStream) {
  const std::string self = "C:\\Downloads\\caf\xE9 \x80.exe";  // é and € in code page 1252
  // The same failure is expected as UTF-16 on a real console and as the unconverted path bytes in
  // a file or pipe, so each case fills at most one of the two. The text for 193 runs straight on
  // from the path, while the text for 5 is joined to it by a colon. With no stream at all nothing
  // is written, yet the run still fails with the same exit code.
  struct Case {
    fake::Stream stream;
    uint32_t code;
    std::u16string console;  // what the console shows
    std::string file;        // the bytes of a file or pipe
  } cases[] = {
      {fake::Stream::kConsole, 193, u"C:\\Downloads\\caf\u00E9 \u20AC.exe is not a valid Win32 application\r\n", ""},
      {fake::Stream::kFile, 193, u"", self + " is not a valid Win32 application\r\n"},
      {fake::Stream::kConsole, 5, u"C:\\Downloads\\caf\u00E9 \u20AC.exe: Access is denied\r\n", ""},
      {fake::Stream::kFile, 5, u"", self + ": Access is denied\r\n"},
      {fake::Stream::kNone, 5, u"", ""},
  };
  for (const Case& c : cases) {
    fake::Reset();
    Console();
    fake::Sys().modulePath = self;
    fake::Sys().standardError = c.stream;
    // Code 5 comes from this injected fault on opening the distributable; code 193 needs no fault,
    // because the damaged checksum below brings it about.
    if (c.code == 5) fake::Sys().faults.push_back({"OpenSelfFile", 1, 5});
    EXPECT_EQ(RunWith(c.code == 193 ? Damaged() : Good()), 0xFFFFFFFFu) << c.code;
    EXPECT_EQ(fake::Utf8(fake::Sys().consoleText), fake::Utf8(c.console)) << c.code;
    EXPECT_EQ(fake::Sys().errorFileBytes, c.file) << c.code;
    EXPECT_TRUE(fake::Sys().boxes.empty());
    EXPECT_TRUE(fake::Sys().launches.empty());
    EXPECT_TRUE(LeftInTemp().empty()) << "the clean-up is the same";
  }
}

TEST_F(ConsoleTest, AConsoleThatRefusesTheWideTextGetsTheBytes) {
  // Either step on the way to wide output may fail, the conversion or the write itself. In both
  // cases the whole line must arrive as bytes, with no wide text left beside it.
  for (const char* op : {"WidenText", "WriteConsole"}) {
    fake::Reset();
    Console();
    fake::Sys().faults.push_back({op, 0, 6, -1, "Access"});
    // Gives the run something to report; without it the program would start and nothing would be
    // written.
    fake::Sys().faults.push_back({"OpenSelfFile", 1, 5});
    EXPECT_EQ(RunWith(Good()), 0xFFFFFFFFu);
    EXPECT_EQ(fake::Sys().consoleBytes, LineFor(kSelf, 5)) << op;
    EXPECT_TRUE(fake::Sys().consoleText.empty()) << op;
  }
}

TEST_F(ConsoleTest, ACtrlCWhileUnpackingEndsTheRunAsCancelledWithNothingLeft) {
  fake::Sys().standardError = fake::Stream::kFile;
  fake::Sys().messages[1223] = "The operation was canceled by the user.\r\n";
  bool extracted = false;
  // The event comes before the run begins; the first pump ends it.
  ChoosePersonality();
  // ChoosePersonality() above installs the handler ahead of the run, so that the event can be
  // delivered before any unpacking. The request has to outlast that gap and still be seen once
  // RunWith starts.
  int handled = 0;
  ASSERT_TRUE(Control(os::kCtrlC, &handled));
  EXPECT_EQ(handled, 1) << "the stub does not end at once";
  // Set only at a launch, so false at the end means that the program never started.
  fake::Sys().onLaunch = [&] { extracted = true; };
  EXPECT_EQ(RunWith(Good()), 0xFFFFFFFFu);
  EXPECT_EQ(fake::Sys().errorFileBytes, LineFor(kSelf, 1223));
  EXPECT_FALSE(extracted);
  EXPECT_TRUE(LeftInTemp().empty());
}

// However late the Ctrl+C comes before the program starts, nothing more is unpacked
// after the step it came in, and the program never starts.
TEST_F(ConsoleTest, ACtrlCBeforeTheStartEndsTheRunAfterTheStepItCameIn) {
  const std::string file =
      Distributable({MakeEntry("a.exe", std::string(3 * 524288 + 5, 'a'), true), MakeEntry("b.txt", "b")});
  struct Case {
    std::string what;
    std::string op, detail;  // the call at whose start the event comes
    size_t chunksOfA;        // of the four
    bool madeB;
  } cases[] = {
      {"as the working folder is made", "CreatePrivateDirectory", "", 0, false},
      {"in the first chunk", "WriteFile", kWork + "a.exe ", 1, false},
      {"as the own file is closed", "CloseHandle", kSelf, 4, true},
      {"as the program is told where it came from", "SetEnvironmentVariable", "RUNPACK_CWD", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    Console();
    fake::Sys().standardError = fake::Stream::kFile;
    bool sent = false;
    fake::Sys().onCall = [&](const fake::Call& call) {
      if (sent || call.op != c.op || call.detail.find(c.detail) == std::string::npos) return;
      sent = true;
      int handled = 0;
      EXPECT_TRUE(Control(os::kCtrlC, &handled));
    };
    EXPECT_EQ(RunWith(file), 0xFFFFFFFFu);
    EXPECT_TRUE(sent);
    EXPECT_EQ(WriteSizes("a.exe").size(), c.chunksOfA);
    EXPECT_EQ(fake::IndexOfCall("CreateOutputFile", "b.txt") >= 0, c.madeB);
    EXPECT_TRUE(fake::Sys().launches.empty());
    EXPECT_EQ(fake::Sys().errorFileBytes, LineFor(kSelf, 1223));
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

TEST_F(ConsoleTest, CtrlCAndBreakWhileTheProgramRunsAreLeftToIt) {
  for (uint32_t event : {os::kCtrlC, os::kCtrlBreak}) {
    fake::Reset();
    Console();
    int handled = 0;
    bool returned = false;
    // Delivers the event from inside the main thread's wait for the program, when the launch is
    // over and the handler already knows the process.
    fake::Sys().whileWaiting = [&] { returned = Control(event, &handled); };
    EXPECT_EQ(RunWith(Good()), kChildExit) << event;
    EXPECT_TRUE(returned);
    EXPECT_EQ(handled, 1) << "handled, so the system does not end the stub";
    // The wait with a limit belongs to a closing console; after Ctrl+C or Ctrl+Break the stub
    // keeps its ordinary wait.
    EXPECT_EQ(Count("WaitForProcessAtMost"), 0u);
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

TEST_F(ConsoleTest, AClosingConsoleWaitsALittleForTheProgramAndCleansUp) {
  for (uint32_t event : {os::kCtrlClose, os::kCtrlLogoff, os::kCtrlShutdown}) {
    fake::Reset();
    Console();
    // Control() catches only fake::Held, so when the handler ends the process, control leaves this
    // function before ADD_FAILURE and comes out in RunWith. Reaching ADD_FAILURE means that the
    // handler returned or was held instead.
    fake::Sys().whileWaiting = [&] {
      int handled = 0;
      Control(event, &handled);
      ADD_FAILURE() << "the handler ends the process";
    };
    EXPECT_EQ(RunWith(Good()), kChildExit) << event;
    auto waits = fake::CallsOf("WaitForProcessAtMost");
    ASSERT_EQ(waits.size(), 1u);
    // The detail is the process handle in decimal and then the limit, here "49374 4000".
    EXPECT_EQ(waits[0].detail, std::to_string(0xC0DE) + " 4000");
    // A close with an empty detail is taken as that of the process handle, and none is allowed
    // while two threads may be using it.
    for (const fake::Call& close : fake::CallsOf("CloseHandle"))
      EXPECT_FALSE(close.detail.empty()) << "the main thread may still wait on the process handle";
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

TEST_F(ConsoleTest, AClosingConsoleWhileUnpackingIsHeldUntilTheMainThreadHasCleanedUp) {
  ChoosePersonality();
  int handled = 0;
  // No program is running yet, so the handler has nothing to wait for: it records the cancel and
  // stays held. The RunWith below plays the main thread, which notices the request, cleans up and
  // fails.
  EXPECT_FALSE(Control(os::kCtrlClose, &handled));
  EXPECT_TRUE(CancelRequested);
  fake::Sys().standardError = fake::Stream::kNone;
  EXPECT_EQ(RunWith(Good()), 0xFFFFFFFFu);
  EXPECT_TRUE(fake::Sys().launches.empty());
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(ConsoleTest, AConsoleClosingWhileTheProgramStartsGetsTheShortWaitAndTheCleanUp) {
  for (uint32_t event : {os::kCtrlClose, os::kCtrlC}) {
    fake::Reset();
    Console();
    bool held = false;
    // Past the last look for a cancel, before the program is known to the handler.
    fake::Sys().onLaunch = [&] {
      int handled = 0;
      held = !Control(event, &handled);
    };
    EXPECT_EQ(RunWith(Good()), kChildExit) << event;
    EXPECT_EQ(held, event == os::kCtrlClose);
    // A Ctrl+C there is the program's to miss: the stub still waits for it to end.
    const size_t shortWaits = event == os::kCtrlClose ? 1 : 0;
    EXPECT_EQ(Count("WaitForProcessAtMost"), shortWaits) << event;
    EXPECT_EQ(Count("WaitForProcess"), 1 - shortWaits) << event;
    size_t processCloses = 0;
    for (const fake::Call& close : fake::CallsOf("CloseHandle")) processCloses += close.detail.empty();
    EXPECT_EQ(processCloses, 1 - shortWaits) << "the handler may still wait on the process handle";
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

TEST_F(ConsoleTest, OfTheMainThreadAndTheHandlerOnlyTheFirstEndsTheRun) {
  // The program ended just as the console closed: the main thread is ending the run.
  ProgramEndClaimed = true;
  LaunchedProcess = Handle(uintptr_t(0xC0DE));
  ChoosePersonality();
  int handled = 0;
  EXPECT_FALSE(Control(os::kCtrlClose, &handled)) << "held until the main thread ends the process";
  EXPECT_EQ(Count("ExitProcess"), 0u);
  EXPECT_EQ(Count("GetExitCodeProcess"), 0u);
}

TEST_F(ConsoleTest, TheProgramLearnsTheFolderItWasStartedInInBothPersonalities) {
  // More than 300 characters long, and with characters outside code page 1252, so it survives only
  // if the folder is read and passed on as wide text without a fixed path limit.
  const std::u16string deep = u"C:\\Users\\\u674E\\" + std::u16string(300, u'd') + u"\\\u2603";
  struct Case {
    uint16_t subsystem;
    std::u16string folder;
    bool readable;
  } cases[] = {{2, u"C:\\Work", true}, {3, u"C:\\Work", true}, {3, deep, true}, {2, u"", false}, {3, u"", false}};
  for (const Case& c : cases) {
    fake::Reset();
    fake::Sys().imageSubsystem = c.subsystem;
    fake::Sys().currentFolder = c.folder;
    // Both variables start with stale values, as when one distributable starts another, so the
    // test can tell a value that was replaced or removed from one merely inherited.
    fake::Sys().environment[u"RUNPACK_CWD"] = u"C:\\from the distributable that started this one";
    fake::Sys().environment[u"RUNPACK_EXE"] = u"C:\\that distributable.exe";
    if (!c.readable) fake::Sys().faults.push_back({"GetCurrentFolder", 0, 5});
    std::optional<std::u16string> seen, exe;
    // The environment is read at the moment of launch, which is what the program would inherit. A
    // missing RUNPACK_CWD leaves seen empty, while a missing RUNPACK_EXE reads as an empty string
    // and fails the comparison with kSelf.
    fake::Sys().onLaunch = [&] {
      auto it = fake::Sys().environment.find(u"RUNPACK_CWD");
      if (it != fake::Sys().environment.end()) seen = it->second;
      exe = fake::Sys().environment[u"RUNPACK_EXE"];
    };
    // Console() is not called here, so the program's exit code is the fake's default after a
    // reset, not kChildExit.
    EXPECT_EQ(RunWith(Good()), 0u);
    EXPECT_EQ(fake::Utf8(exe.value_or(u"")), kSelf) << "the distributable itself";
    if (c.readable) {
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(fake::Utf8(*seen), fake::Utf8(c.folder));
    } else {
      EXPECT_FALSE(seen.has_value()) << "an inherited value is removed rather than passed on";
    }
  }
}

TEST_F(ConsoleTest, APeProgramStartsOnTheCallersHandlesAndFolderWithTheTailUnchanged) {
  // The extension decides, whatever its case: .exe and .com are created directly. A script, a
  // document and a file named just "exe", without a dot, go through the shell.
  struct Case {
    std::string target;
    bool created;  // by CreateProcess, else by the shell's default action
  } cases[] = {{"bin\\a.exe", true}, {"bin\\A.EXE", true}, {"tool.com", true}, {"run.cmd", false},
               {"readme.txt", false}, {"exe", false}};
  for (const Case& c : cases) {
    fake::Reset();
    Console();
    // The tail holds an empty argument, a backslash before a quote and a character outside the
    // code page, all of which splitting and requoting could alter. Only the program's own name and
    // the two spaces after it are replaced, by the new quoted path and one space.
    fake::Sys().commandLine = u"\"C:\\Downloads\\app.exe\"  x \"\" \"C:\\some dir\\\" \u674E";
    EXPECT_EQ(RunWith(Distributable({MakeEntry(c.target, "abc", true)})), kChildExit) << c.target;
    ASSERT_EQ(fake::Sys().launches.size(), 1u) << c.target;
    const fake::Launch& launch = fake::Sys().launches[0];
    EXPECT_EQ(launch.created, c.created) << c.target;
    if (!c.created) {
      EXPECT_EQ(launch.directory, kWork) << "started where its files are, as a windowed one is";
      continue;
    }
    EXPECT_EQ(launch.commandLine, "\"" + kWork + c.target + "\" x \"\" \"C:\\some dir\\\" \xE6\x9D\x8E") << c.target;
    EXPECT_EQ(launch.input, Handle(fake::kStandardInput));
    EXPECT_EQ(launch.output, Handle(fake::kStandardOutput));
    EXPECT_EQ(launch.error, Handle(fake::kConsoleError));
    // The set must match exactly: a further inheritable handle would stay open in the program for
    // as long as it runs.
    EXPECT_EQ(launch.inheritable, (std::set<Handle>{launch.input, launch.output, launch.error}));
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

TEST_F(ConsoleTest, WithoutArgumentsTheCommandLineIsTheQuotedProgramAlone) {
  // Neither quotes nor a tail: the new command line must end at the closing quote, with no space
  // after it.
  fake::Sys().commandLine = u"app.exe";
  fake::Sys().hasStandardInput = false;
  EXPECT_EQ(RunWith(Good()), kChildExit);
  const fake::Launch& launch = fake::Sys().launches.at(0);
  EXPECT_EQ(launch.commandLine, "\"" + kWork + "bin\\a.exe\"");
  EXPECT_EQ(launch.input, nullptr) << "a missing handle is passed on as missing";
}

TEST_F(ConsoleTest, AStartThatFailsIsReportedOnStandardErrorNamingTheProgram) {
  fake::Sys().standardError = fake::Stream::kFile;
  fake::Sys().faults.push_back({"CreateProcess", 1, 5});
  EXPECT_EQ(RunWith(Good()), 0xFFFFFFFFu);
  // The path is that of the unpacked program, not of the distributable as in failures before the
  // launch.
  EXPECT_EQ(fake::Sys().errorFileBytes, LineFor(kWork + "bin\\a.exe", 5));
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(ConsoleTest, TheGuiPersonalityStaysAsItWas) {
  // Overrides the console set-up. The same failure as in the console tests must now give one
  // message box, and the standard handles must not even be asked for.
  fake::Sys().imageSubsystem = 2;
  fake::Sys().faults.push_back({"OpenSelfFile", 1, 5});
  EXPECT_EQ(RunWith(Good()), 0xFFFFFFFFu);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 5));
  EXPECT_EQ(Count("GetStandardHandle"), 0u);
  EXPECT_TRUE(fake::Sys().consoleText.empty());
}

}  // namespace
