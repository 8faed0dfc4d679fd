// The launch settings under Wine, built with the packer: the arguments a
// template gives the program, system programs (the script host, cmd.exe, a
// missing one), where the files are unpacked and who may override it, and the
// refusal of a launch record by a stub that knows none.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "harness.h"

namespace e2e {
namespace {

// Packs the folder in into exe with the packer and these options.
void Pack(const TestFolder& folder, const fs::path& exe, const fs::path& in, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {PackerExe().string(), "build", "--quiet", "-o", exe.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(in.string());
  const fs::path log = folder / "pack.log";
  const int status = RunCommand(argv, {}, log);
  const Bytes said = ReadBytes(log);
  ASSERT_EQ(status, 0) << std::string(said.begin(), said.end());
}

// A folder in which the probe is the program.
fs::path ProbeFolder(const TestFolder& folder) {
  const fs::path in = folder / "in";
  fs::create_directories(in);
  fs::copy_file(WindowsBin() / "e2e-probe.exe", in / "e2e-probe.exe", fs::copy_options::overwrite_existing);
  return in;
}

// The folder the probe ran from, as it sees its own path.
std::string ProbeFolderSeen(const ProbeReport& report) {
  const std::string module = report.values["module_w"];
  return module.substr(0, module.rfind('\\'));
}

// The tail the stub makes of a template (UTF-8) for a run in folder from exe with the caller's tail.
std::string Expand(const std::string& text, const std::string& folder, const std::string& exe, const std::string& tail) {
  std::string out;
  bool tailPut = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const char token = text[++i];
    if (token == 'D') out += folder;
    if (token == 'E') out += exe;
    if (token == '%') out += '%';
    if (token == '*') out += tail, tailPut = true;
  }
  if (!tailPut && !tail.empty()) out += (out.empty() ? "" : " ") + tail;
  return out;
}

struct TemplateCase {
  const char* name;
  std::optional<std::string> arguments;
  std::string tail;
  bool oddTemp = false;  // a TEMP with spaces and characters outside the code page
};

class Template : public ::testing::TestWithParam<TemplateCase> {};

// The probe gets the argv it gets when it is started directly with the tail
// the template makes, %D being the folder it was unpacked into.
TEST_P(Template, GivesTheProgramTheArgvOfADirectStart) {
  const TemplateCase& c = GetParam();
  TestFolder folder;
  std::vector<std::string> options = {"--run", "e2e-probe.exe"};
  if (c.arguments) options.insert(options.end(), {"--args", *c.arguments});
  Pack(folder, folder / "app.exe", ProbeFolder(folder), options);
  RunOptions run;
  run.arguments = c.tail.empty() ? "" : " " + c.tail;
  fs::path temp = folder.Temp();
  if (c.oddTemp) {
    temp = folder / "Te mp \xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0 \xE2\x98\x83";
    fs::create_directories(temp);
    run.temp = WindowsPath(temp);
  }
  RunResult result = RunToEnd(folder, folder / "app.exe", run);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result["boxes"], "0") << result["box_text"];
  ASSERT_TRUE(result.probe.complete);
  const std::string unpacked = ProbeFolderSeen(result.probe);
  if (!c.oddTemp) {
    EXPECT_EQ(unpacked, result.WorkFolder(WindowsPath(temp)));
  }

  RunOptions direct;
  const std::string expected = Expand(c.arguments.value_or("%*"), unpacked, WindowsPath(folder / "app.exe"), c.tail);
  direct.arguments = expected.empty() ? "" : " " + expected;
  TestFolder directFolder("direct");
  RunResult started = RunToEnd(directFolder, WindowsBin() / "e2e-probe.exe", direct);
  ASSERT_TRUE(started.probe.complete) << started.log;
  EXPECT_EQ(result.probe.values["argc"], started.probe.values["argc"]);
  EXPECT_EQ(Arguments(result.probe), Arguments(started.probe));
  const std::string cmdline = result.probe.values["cmdline_w"];
  EXPECT_EQ(cmdline.substr(cmdline.size() - std::min(cmdline.size(), direct.arguments.size())), direct.arguments);
  EXPECT_EQ(ListTree(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Template,
    ::testing::Values(TemplateCase{"NoTemplate", {}, "a \"b c\""},
                      TemplateCase{"TailWhereTheTemplateSaysSo", "app.js %*", "x"},
                      TemplateCase{"TailAppended", "-jar \"%D\\app.jar\"", "x"},
                      TemplateCase{"DoubledPercent", "%%D 100%%", ""},
                      TemplateCase{"TailEndingInABackslash", "-in %*", "C:\\dir\\"},
                      TemplateCase{"NoCallerArguments", "-v --name=\"a b\"", ""},
                      TemplateCase{"UnpackFolderUnderAnOddTemp", "\"%D\" %D", "", true},
                      TemplateCase{"CyrillicTemplate", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \"%D\" %*",
                                   "\xD0\xBC\xD0\xB8\xD1\x80"},
                      TemplateCase{"TheDistributablesPath", "--from=\"%E\"", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The system's script host runs the packed script on the caller's console,
// and its exit code is the distributable's.
TEST(SystemProgram, TheScriptHostPrintsToTheCallersOutputAndPassesItsExitCode) {
  TestFolder folder;
  const fs::path in = folder / "in";
  fs::create_directories(in);
  std::ofstream(in / "hello.js") << "WScript.Echo(\"hello from the script\");\r\nWScript.Echo(WScript.ScriptFullName);\r\n"
                                    "WScript.Quit(3);\r\n";
  Pack(folder, folder / "hello.exe", in,
       {"--console", "--run-system", "{system}\\cscript.exe", "--args", "//nologo \"%D\\hello.js\""});
  ShellRun run = RunFromShell(folder, folder.Root(), folder / "hello.exe", {}, "");
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.out.rfind("hello from the script\r\n", 0), 0u) << run.out;
  std::string script = run.out.substr(std::strlen("hello from the script\r\n"));
  while (!script.empty() && (script.back() == '\n' || script.back() == '\r')) script.pop_back();
  const fs::path unpacked = UnixPath(script).parent_path();
  ASSERT_FALSE(unpacked.empty()) << script;
  EXPECT_NE(unpacked.filename().string().rfind("~sfx", 0), std::string::npos) << script;
  EXPECT_FALSE(fs::exists(unpacked)) << "the working folder " << unpacked << " is left";
}

TEST(SystemProgram, CommandInterpreterPassesItsExitCode) {
  TestFolder folder;
  Pack(folder, folder / "seven.exe", ProbeFolder(folder), {"--run-system", "{system}\\cmd.exe", "--args", "/c exit 7"});
  RunOptions options;
  options.answerLaunchedBoxes = true;
  RunResult result = RunToEnd(folder, folder / "seven.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result.ExitCode(), 7u) << result["box_text"];
  EXPECT_EQ(result["boxes"], "0");
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

// A system program missing from its folder: one report with the system's
// text and the path, nothing started, nothing left.
TEST(SystemProgram, AMissingOneEndsInOneReportAndLeavesNothing) {
  TestFolder folder;
  Pack(folder, folder / "missing.exe", ProbeFolder(folder), {"--run-system", "{system}\\no-such-host.exe"});
  RunResult result = RunToEnd(folder, folder / "missing.exe");
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result["boxes"], "1");
  EXPECT_EQ(result["box_text"], "C:\\windows\\system32\\no-such-host.exe\r\n\r\nFile not found");
  EXPECT_EQ(result.ExitCode(), 0xFFFFFFFFu);
  EXPECT_EQ(result["job_processes"], "1") << "nothing may have been started";
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});

  Pack(folder, folder / "missing-console.exe", ProbeFolder(folder),
       {"--console", "--run-system", "{system}\\no-such-host.exe"});
  ShellRun shell = RunFromShell(folder, folder.Root(), folder / "missing-console.exe", {}, "");
  EXPECT_EQ(shell.status, 255);
  EXPECT_EQ(shell.err, "C:\\windows\\system32\\no-such-host.exe: File not found\r\n");
  EXPECT_EQ(shell.out, "");
}

// The files go beside the distributable, and back under TEMP where that
// folder cannot be written (a read-only file system, which even root cannot write).
TEST(UnpackBase, BesideTheDistributableOrElseUnderTemp) {
  TestFolder folder;
  const fs::path portable = folder / "portable";
  fs::create_directories(portable);
  Pack(folder, portable / "app.exe", ProbeFolder(folder), {"--run", "e2e-probe.exe", "--unpack-to", "{beside}"});
  RunResult beside = RunToEnd(folder, portable / "app.exe");
  ASSERT_EQ(beside["end"], "1") << beside.log;
  ASSERT_TRUE(beside.probe.complete) << beside["box_text"];
  EXPECT_EQ(ProbeFolderSeen(beside.probe), WindowsPath(portable) + "\\~sfx" + beside["pid_hex"]);
  EXPECT_EQ(ListTree(portable), std::vector<std::string>{"app.exe"});

  const fs::path readOnly = folder / "read-only";
  fs::create_directories(readOnly);
  if (mount("runpack-e2e", readOnly.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(errno);
  fs::copy_file(portable / "app.exe", readOnly / "app.exe");
  ASSERT_EQ(mount("runpack-e2e", readOnly.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0)
      << std::strerror(errno);
  RunResult fallback = RunToEnd(folder, readOnly / "app.exe");
  umount2(readOnly.c_str(), MNT_DETACH);
  ASSERT_EQ(fallback["end"], "1") << fallback.log;
  EXPECT_EQ(fallback["boxes"], "0") << fallback["box_text"];
  ASSERT_TRUE(fallback.probe.complete);
  EXPECT_EQ(ProbeFolderSeen(fallback.probe), fallback.WorkFolder(WindowsPath(folder.Temp())));
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

// The user's local application data folder, with a folder of the build's
// below it that is made for the run and removed with it.
TEST(UnpackBase, UnderTheLocalApplicationDataFolder) {
  TestFolder folder;
  const std::string app = "RunpackE2E-" + std::to_string(getpid());
  Pack(folder, folder / "app.exe", ProbeFolder(folder), {"--run", "e2e-probe.exe", "--unpack-to", "{localappdata}\\" + app});
  RunResult result = RunToEnd(folder, folder / "app.exe");
  ASSERT_EQ(result["end"], "1") << result.log;
  ASSERT_TRUE(result.probe.complete) << result["box_text"];
  const std::string seen = ProbeFolderSeen(result.probe);
  const std::string expected = "\\AppData\\Local\\" + app + "\\~sfx" + result["pid_hex"];
  EXPECT_EQ(seen.substr(seen.size() - std::min(seen.size(), expected.size())), expected) << seen;
  const fs::path made = UnixPath(seen).parent_path();
  ASSERT_FALSE(made.empty()) << seen;
  EXPECT_FALSE(fs::exists(made)) << made << " is left";
  EXPECT_TRUE(fs::exists(made.parent_path()));
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

// RUNPACK_UNPACK_TO is the caller's say: an ordinary start takes it; an
// elevated one (every start under Wine, unless the runner hands on its
// linked token) keeps to the build's base.
TEST(UnpackBase, TheCallersOverrideHoldsOnlyWhenNotElevated) {
  TestFolder folder;
  const fs::path override_ = folder / "override";
  fs::create_directories(override_);
  Pack(folder, folder / "app.exe", ProbeFolder(folder), {"--run", "e2e-probe.exe"});
  for (bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "an ordinary start" : "an elevated start");
    RunOptions options;
    options.limitedToken = limited;
    options.environment = {{"RUNPACK_UNPACK_TO", WindowsPath(override_)}};
    RunResult result = RunToEnd(folder, folder / "app.exe", options);
    ASSERT_EQ(result["end"], "1") << result.log;
    ASSERT_EQ(result["started"], "1") << result["start_error"];
    ASSERT_TRUE(result.probe.complete) << result["box_text"];
    EXPECT_EQ(result.probe.values["elevated"], limited ? "0" : "1");
    EXPECT_EQ(ProbeFolderSeen(result.probe),
              limited ? WindowsPath(override_) + "\\~sfx" + result["pid_hex"] : result.WorkFolder(WindowsPath(folder.Temp())));
    EXPECT_EQ(ListTree(override_), std::vector<std::string>{});
    EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
  }
}

// The free-space check measures the drive the files go to: here the small
// drive the distributable lies on, not the one of TEMP.
TEST(UnpackBase, TheFreeSpaceCheckAsksTheDriveOfTheBase) {
  TestFolder folder;
  const fs::path drive = folder / "drive";
  fs::create_directories(drive);
  if (mount("runpack-e2e", drive.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=3m,mode=755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(errno);
  const fs::path link = PrefixDir(Prefix::kMain) / "dosdevices" / "p:";
  fs::remove(link);
  fs::create_directory_symlink(drive, link);
  const fs::path in = ProbeFolder(folder);
  WriteBytes(in / "big.bin", Bytes(2 * 1024 * 1024, 0x5A));
  Pack(folder, drive / "app.exe", in, {"--run", "e2e-probe.exe", "--unpack-to", "{beside}"});
  RunOptions options;
  options.windowsExe = "P:\\app.exe";
  RunResult result = RunToEnd(folder, drive / "app.exe", options);
  const std::vector<std::string> left = ListTree(drive);
  fs::remove(link);
  umount2(drive.c_str(), MNT_DETACH);
  ASSERT_EQ(result["end"], "1") << result.log;
  const std::string box = result["box_text"];
  EXPECT_EQ(box.rfind("P:\\   (", 0), 0u) << box;
  EXPECT_NE(box.find("<2.05 MB)\r\n\r\nDisk full"), std::string::npos) << box;
  EXPECT_FALSE(result.probe.written);
  EXPECT_EQ(left, std::vector<std::string>{"app.exe"});
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

// A stub from before launch records takes one for a damaged entry: one 193
// box, nothing run, nothing left.
TEST(LaunchRecord, AStubThatKnowsNoneRefusesItBeforeAnythingRuns) {
  const runpack::LaunchOptions records[] = {
      {.arguments = "-x %*", .unpackTo = "{beside}"},
      {.windowText = "Установка|请稍候"},
      {.noWindow = true},
  };
  for (const runpack::LaunchOptions& options : records) {
    TestFolder folder;
    Bytes payload = runpack::EncodeLaunchRecord(runpack::ParseLaunchOptions(options));
    SCOPED_TRACE(payload.size());
    const Bytes entries = runpack::EncodePayload({ProgramEntry("e2e-probe.exe", "e2e-probe.exe")});
    payload.insert(payload.end(), entries.begin(), entries.end());
    WriteExe(folder / "app.exe", ReadBytes(WindowsBin() / "e2e-stub-without-launch.exe"), payload);
    RunResult result = RunToEnd(folder, folder / "app.exe");
    ASSERT_EQ(result["end"], "1") << result.log;
    ExpectRefusedAsDamaged(result, folder / "app.exe", folder.Temp());
  }
}

// No window: the program runs and its exit code comes back, and no progress
// window is ever made; a failure still ends in the one box.
TEST(NoWindow, TheProgramRunsWithoutAWindowAndAFailureStillShowsItsBox) {
  TestFolder folder;
  Pack(folder, folder / "app.exe", ProbeFolder(folder), {"--run", "e2e-probe.exe", "--no-window"});
  RunOptions options;
  options.probeExit = "0x1234ABCD";
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result["exit_hex"], "1234ABCD") << result.log;
  EXPECT_EQ(result["windows_seen"], "0") << "no progress window";
  EXPECT_EQ(result["boxes"], "0") << result["box_text"];
  EXPECT_TRUE(result.probe.complete);
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});

  // The same record before a payload whose second file cannot be made.
  const Bytes record = runpack::EncodeLaunchRecord(runpack::ParseLaunchOptions({.noWindow = true}));
  Bytes payload = runpack::EncodePayload({{"d", Bytes(10, 'a'), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, false},
                                          {"d\\x", Bytes(10, 'b'), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, true}});
  payload.insert(payload.begin(), record.begin(), record.end());
  WriteExe(folder / "bad.exe", StubBytes(), payload);
  RunResult failed = RunToEnd(folder, folder / "bad.exe");
  ASSERT_EQ(failed["end"], "1") << failed.log;
  EXPECT_EQ(failed["exit_hex"], "FFFFFFFF");
  EXPECT_EQ(failed["windows_seen"], "0") << "no progress window";
  EXPECT_EQ(failed["boxes"], "1");
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e

