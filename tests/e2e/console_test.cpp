// The console personality under Wine: started from a Unix shell as a command-line tool is,
// with its standard handles redirected, and through the runner, which sees windows and boxes.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

runpack::Entry Text(const std::string& name, const std::string& data) {
  return {name, BytesOf(data), DosDateTime(2024, 1, 15, 12, 0, 0), 0x20, false};
}

// A payload whose only entry's checksum does not match.
Bytes DamagedPayload() {
  Bytes payload = runpack::EncodePayload({Text("a.exe", "no program")});
  payload[17 + 5] ^= 0x01;  // the first data byte, after the header and the name
  payload[0] = 1;           // and it is the one to run
  return payload;
}

TEST(ConsolePersonality, ADamagedDistributableReportsOneLineOnStandardErrorAndShowsNothing) {
  TestFolder folder;
  WriteExe(folder / "dist.exe", DamagedPayload(), Personality::kConsole);

  ShellRun shell = RunFromShell(folder, folder.Root(), folder / "dist.exe", {}, "");
  EXPECT_EQ(shell.status, 255) << "-1, of which wine passes the low 8 bits";
  EXPECT_EQ(shell.err, "Bad EXE format for " + WindowsPath(folder / "dist.exe") + "\r\n");
  EXPECT_EQ(shell.out, "");

  // The runner watches for windows and boxes, and gives the stub a TEMP of its own.
  RunResult seen = RunToEnd(folder, folder / "dist.exe");
  EXPECT_EQ(seen["exit_hex"], "FFFFFFFF") << seen.log;
  EXPECT_EQ(seen["timeout"], "0");
  EXPECT_EQ(seen["windows_seen"], "0") << "no progress window";
  EXPECT_EQ(seen["boxes"], "0") << "no message box";
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{}) << "nothing left";
}

TEST(ConsolePersonality, ARunFromAShellGetsTheCallersHandlesFolderAndArguments) {
  TestFolder folder;
  fs::create_directories(folder / "caller");
  WriteBytes(folder / "caller" / "data.txt", BytesOf("from the caller's folder\n"));
  WriteExe(folder / "dist.exe",
           {ProgramEntry("e2e-probe-console.exe", "bin\\probe.exe"), Text("data.txt", "the packed one\n")},
           Personality::kConsole);
  const fs::path report = folder / "report.txt";
  ShellRun run = RunFromShell(folder, folder / "caller", folder / "dist.exe", {"data.txt", "b c"}, "in\n",
                              {{"RUNPACK_PROBE_STREAMS", "1"},
                               {"RUNPACK_PROBE_EXIT", "7"},
                               {"RUNPACK_PROBE_REPORT", WindowsPath(report)},
                               {"RUNPACK_EXE", "C:\\inherited.exe"}});
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.out, "in\nfrom the caller's folder\n") << "the input, then the file the relative path names";
  EXPECT_EQ(run.err, "probe: to standard error\r\n");

  const Bytes reported = ReadBytes(report);
  KeyValues probe = ParseKeyValues(std::string(reported.begin(), reported.end()));
  ASSERT_EQ(probe["end"], "1");
  EXPECT_EQ(probe["cwd"], WindowsPath(folder / "caller"));
  EXPECT_EQ(probe["runpack_cwd"], WindowsPath(folder / "caller"));
  EXPECT_EQ(probe["runpack_exe"], WindowsPath(folder / "dist.exe"));
  const std::string cmdline = probe["cmdline"], tail = " data.txt \"b c\"";
  ASSERT_GE(cmdline.size(), tail.size());
  EXPECT_EQ(cmdline.substr(cmdline.size() - tail.size()), tail) << cmdline;
  EXPECT_EQ(cmdline.substr(0, 1), "\"") << "the program's path comes first, quoted: " << cmdline;

  const fs::path work = UnixPath(probe["module"]).parent_path().parent_path();
  ASSERT_FALSE(work.empty()) << probe["module"];
  EXPECT_FALSE(fs::exists(work)) << "the working folder " << work << " is left";
}

// A console program packed without --console gives a console distributable: piped through it
// from a shell, its input reaches the program and the program's output and exit code come
// back, with no window or box on the way.
TEST(ConsolePersonality, AConsoleProgramPackedWithoutOptionsIsAConsoleDistributable) {
  TestFolder folder;
  const fs::path exe = folder / "count-packed.exe";
  ASSERT_EQ(RunCommand({PackerExe().string(), "build", "--quiet", "-o", exe.string(), "--run", "count.exe",
                        (WindowsBin() / "count.exe").string()},
                       {}, folder / "runpack.log"),
            0)
      << "runpack build failed";
  ASSERT_EQ(runpack::ReadDistributable(exe).subsystem, 3);

  ShellRun run = RunFromShell(folder, folder.Root(), exe, {"-", "missing.txt"}, "one two\nthree\n");
  EXPECT_EQ(run.status, 1) << "the one file count could not open";
  EXPECT_EQ(run.out, "      2       3      14 -\r\n") << "the C runtime writes text lines with CR LF";
  EXPECT_NE(run.err.find("count: cannot open missing.txt"), std::string::npos) << run.err;

  RunResult seen = RunToEnd(folder, exe);
  EXPECT_EQ(seen["exit_hex"], "00000000") << seen.log;
  EXPECT_EQ(seen["windows_seen"], "0") << "no progress window";
  EXPECT_EQ(seen["boxes"], "0");
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

// The same with a console program of the system's own: Wine's find.exe, packed as the
// README's example packs it, filters what is piped through the distributable.
TEST(ConsolePersonality, TheSystemsFindPackedWithoutOptionsFiltersAPipe) {
  const fs::path find = "/usr/lib/i386-linux-gnu/wine/i386-windows/find.exe";
  if (!fs::exists(find)) GTEST_SKIP() << find << " is not installed";
  TestFolder folder;
  const fs::path exe = folder / "f.exe";
  ASSERT_EQ(RunCommand({PackerExe().string(), "build", "--quiet", "-o", exe.string(), "--run", "find.exe",
                        find.string()},
                       {}, folder / "runpack.log"),
            0)
      << "runpack build failed";
  ASSERT_EQ(runpack::ReadDistributable(exe).subsystem, 3);
  ShellRun run = RunFromShell(folder, folder.Root(), exe, {"an"}, "apple\nbanana\ncherry\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "banana\r\n");
}

TEST(ConsolePersonality, TheWindowedPersonalityStillShowsItsWindowAndBox) {
  TestFolder folder;
  WriteExe(folder / "dist.exe", DamagedPayload());
  RunResult seen = RunToEnd(folder, folder / "dist.exe");
  EXPECT_EQ(seen["exit_hex"], "FFFFFFFF") << seen.log;
  EXPECT_EQ(seen["boxes"], "1");
  EXPECT_EQ(seen["box_text"], "Bad EXE format for " + WindowsPath(folder / "dist.exe"));
  ExpectProgressWindowSeen(seen);
}

TEST(ConsolePersonality, TheProgramLearnsWhereItCameFromInBothPersonalities) {
  for (Personality personality : {Personality::kWindowed, Personality::kConsole}) {
    const bool console = personality == Personality::kConsole;
    TestFolder folder(console ? "console" : "windowed");
    fs::create_directories(folder / "caller");
    WriteExe(folder / "dist.exe", {ProgramEntry("e2e-probe.exe", "e2e-probe.exe")}, personality);
    RunOptions options;
    // What a distributable started from another one inherits is replaced.
    options.environment = {{"RUNPACK_E2E_CWD", WindowsPath(folder / "caller")},
                           {"RUNPACK_CWD", "C:\\the parent's folder"}};
    RunResult result = RunToEnd(folder, folder / "dist.exe", options);
    ASSERT_TRUE(result.probe.complete) << result.log;
    EXPECT_EQ(result.ExitCode(), 0u);
    EXPECT_EQ(result.probe.values["runpack_cwd"], WindowsPath(folder / "caller")) << console;
    EXPECT_EQ(result.probe.values["runpack_exe"], WindowsPath(folder / "dist.exe")) << console;
    // A windowed program starts where its files are; a console one where its caller is.
    EXPECT_EQ(result.probe.values["cwd"], console ? WindowsPath(folder / "caller") : result.WorkFolder(WindowsPath(folder.Temp())))
        << console;
  }
}

}  // namespace
}  // namespace e2e
