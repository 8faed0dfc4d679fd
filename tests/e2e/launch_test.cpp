// The launch settings under Wine, built with the packer: the arguments a
// template gives the program, system programs (the script host, cmd.exe, a
// missing one), where the files are unpacked and who may override it, and the
// refusal of a launch record by a stub that knows none.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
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

// A stub without launch records (the built-in ones for payloads without one, as
// any stub from before them) takes one for a damaged entry: one 193 box, nothing
// run, nothing left.
// An ordinary start, as Explorer makes one under UAC (under Wine every start is
// elevated otherwise, which never uses the cache).
RunOptions Ordinary(std::string arguments = "") {
  RunOptions run;
  run.limitedToken = true;
  run.arguments = std::move(arguments);
  return run;
}

// A cache setting alone is such a record too: an old stub never runs a build
// that expects its folder kept.
TEST(LaunchRecord, AStubThatKnowsNoneRefusesItBeforeAnythingRuns) {
  const runpack::LaunchOptions settings[] = {
      {.arguments = "-x %*", .unpackTo = "{beside}"},
      {.windowText = "Установка|请稍候"},
      {.noWindow = true},
      {.cache = "on"},
  };
  for (const char* stub : {"runpack-stub.exe", "runpack-inflating-stub.exe"})
    for (const runpack::LaunchOptions& options : settings) {
      TestFolder folder(options.cache ? "cache" : "launch");
      runpack::LaunchSettings launch = runpack::ParseLaunchOptions(options);
      if (launch.cache) launch.cache->key = std::string(32, 'a');
      Bytes payload = runpack::EncodeLaunchRecord(launch);
      SCOPED_TRACE(std::string(stub) + " " + std::to_string(payload.size()));
      const Bytes entries = runpack::EncodePayload({ProgramEntry("e2e-probe.exe", "e2e-probe.exe")});
      payload.insert(payload.end(), entries.begin(), entries.end());
      WriteExe(folder / "app.exe", ReadBytes(WindowsBin() / stub), payload);
      RunResult result = RunToEnd(folder, folder / "app.exe", Ordinary());
      ASSERT_EQ(result["end"], "1") << result.log;
      ExpectRefusedAsDamaged(result, folder / "app.exe", folder.Temp());
    }
}

// --- the unpack cache ---------------------------------------------------------
// Under Wine every start is elevated, which never uses the cache; these start
// with the linked token, as an ordinary start under UAC.

// A probe with a file in a folder and one beside it, packed with a cache under
// the test's TEMP; the build's key.
std::string PackCached(const TestFolder& folder, const fs::path& exe, std::vector<std::string> options = {}) {
  const fs::path in = ProbeFolder(folder);
  fs::create_directories(in / "data");
  WriteBytes(in / "data" / "a.txt", BytesOf("alpha"));
  WriteBytes(in / "b.txt", BytesOf("bravo bravo"));
  options.insert(options.begin(), {"--run", "e2e-probe.exe", "--unpack-to", "{temp}\\c"});
  if (std::find(options.begin(), options.end(), "--cache=verify") == options.end()) options.push_back("--cache");
  Pack(folder, exe, in, options);
  return runpack::ReadDistributable(exe).launch->cache->key;
}

std::map<std::string, fs::file_time_type> Times(const fs::path& folder) {
  std::map<std::string, fs::file_time_type> times;
  for (const auto& e : fs::recursive_directory_iterator(folder)) times[e.path().string()] = e.last_write_time();
  return times;
}

// What a sound cache folder holds: the packed files and the stamp.
std::vector<std::string> KeptTree(const std::string& key) {
  return {key, key + "/b.txt", key + "/data", key + "/data/a.txt", key + "/e2e-probe.exe", key + "/runpack-cache.stamp"};
}

void ExpectSoundRun(const RunResult& result) {
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result["boxes"], "0") << result["box_text"];
  ASSERT_TRUE(result.probe.complete) << result.log;
  EXPECT_EQ(result.ExitCode(), 0u);
}

TEST(Cache, AWarmStartRunsFromTheKeptFolderAndWritesNothing) {
  TestFolder folder;
  const std::string key = PackCached(folder, folder / "app.exe");
  const fs::path root = folder.Temp() / "c" / "runpack" / "app";
  RunResult cold = RunToEnd(folder, folder / "app.exe", Ordinary(" one \"two three\""));
  ExpectSoundRun(cold);
  EXPECT_EQ(ProbeFolderSeen(cold.probe), WindowsPath(root / key));
  EXPECT_EQ(ListTree(root), KeptTree(key));
  const auto before = Times(folder.Temp());
  RunResult warm = RunToEnd(folder, folder / "app.exe", Ordinary(" one \"two three\""));
  ExpectSoundRun(warm);
  EXPECT_EQ(ProbeFolderSeen(warm.probe), ProbeFolderSeen(cold.probe));
  EXPECT_EQ(cold["windows_seen"], "1") << "a cold start shows its progress";
  EXPECT_EQ(warm["windows_seen"], "0") << "a warm start has nothing to unpack";
  EXPECT_EQ(warm.probe.values["runpack_exe"], cold.probe.values["runpack_exe"]);
  EXPECT_EQ(warm.probe.values["runpack_cwd"], cold.probe.values["runpack_cwd"]);
  EXPECT_EQ(Arguments(warm.probe), Arguments(cold.probe));
  EXPECT_EQ(Arguments(warm.probe), (std::vector<std::string>{"one", "two three"}));
  EXPECT_EQ(warm.probe.values["cwd_w"], cold.probe.values["cwd_w"]);
  ASSERT_EQ(warm.probe.files.size(), cold.probe.files.size());
  for (std::size_t i = 0; i < warm.probe.files.size(); ++i) {
    EXPECT_EQ(warm.probe.files[i].path, cold.probe.files[i].path);
    EXPECT_EQ(warm.probe.files[i].hash, cold.probe.files[i].hash);
    EXPECT_EQ(warm.probe.files[i].lastWrite, cold.probe.files[i].lastWrite);
  }
  EXPECT_EQ(Times(folder.Temp()), before) << "the warm run wrote nothing";
  EXPECT_EQ(ListTree(root), KeptTree(key));

  // RUNPACK_CACHE=off: this one run unpacks for itself and leaves the cache alone.
  const auto keptTimes = Times(root);
  RunOptions off = Ordinary();
  off.environment = {{"RUNPACK_CACHE", "off"}};
  RunResult perRun = RunToEnd(folder, folder / "app.exe", off);
  ExpectSoundRun(perRun);
  EXPECT_EQ(ProbeFolderSeen(perRun.probe), perRun.WorkFolder(WindowsPath(folder.Temp() / "c")));
  EXPECT_EQ(Times(root), keptTimes);
  // Elevated (the usual start under Wine): never from the cache.
  RunResult elevated = RunToEnd(folder, folder / "app.exe");
  ExpectSoundRun(elevated);
  EXPECT_EQ(elevated.probe.values["elevated"], "1");
  EXPECT_EQ(ProbeFolderSeen(elevated.probe), elevated.WorkFolder(WindowsPath(folder.Temp() / "c")));
  EXPECT_EQ(Times(root), keptTimes);
}

struct Damage {
  const char* name;
  std::function<void(const fs::path& kept)> apply;
  bool verify = false;
  bool reused = false;  // the folder is taken as it is (the check cannot see this damage)
};

class CacheDamage : public ::testing::TestWithParam<Damage> {};

// Each damage to a kept folder is noticed on the next start, which puts the
// folder aside and unpacks afresh, or (what only reading the files shows)
// goes unnoticed unless the build verifies.
TEST_P(CacheDamage, IsNoticedAndTheRunUnpacksAfresh) {
  const Damage& d = GetParam();
  TestFolder folder;
  const std::string key = PackCached(folder, folder / "app.exe", d.verify ? std::vector<std::string>{"--cache=verify"}
                                                                          : std::vector<std::string>{});
  const fs::path root = folder.Temp() / "c" / "runpack" / "app", kept = root / key;
  ExpectSoundRun(RunToEnd(folder, folder / "app.exe", Ordinary()));
  d.apply(kept);
  RunResult result = RunToEnd(folder, folder / "app.exe", Ordinary());
  ExpectSoundRun(result);
  EXPECT_EQ(ProbeFolderSeen(result.probe), WindowsPath(kept));
  std::vector<std::string> tree = ListTree(root);
  const auto stale = std::find_if(tree.begin(), tree.end(), [&](const std::string& p) {
    return p.rfind(key + ".stale-", 0) == 0 && p.find('/') == std::string::npos;
  });
  if (d.reused) {
    EXPECT_EQ(stale, tree.end());
    EXPECT_EQ(ReadBytes(kept / "b.txt"), BytesOf("bravo BRAVO"));
    return;
  }
  EXPECT_NE(stale, tree.end()) << "the damaged folder is put aside";
  EXPECT_EQ(ReadBytes(kept / "data" / "a.txt"), BytesOf("alpha"));
  EXPECT_EQ(ReadBytes(kept / "b.txt"), BytesOf("bravo bravo"));
  EXPECT_FALSE(fs::is_symlink(kept / "data"));
  // The next start finds the new folder sound.
  const auto before = Times(kept);
  ExpectSoundRun(RunToEnd(folder, folder / "app.exe", Ordinary()));
  EXPECT_EQ(Times(kept), before);
}

void SameSizeChange(const fs::path& kept) {
  const fs::file_time_type time = fs::last_write_time(kept / "b.txt");
  WriteBytes(kept / "b.txt", BytesOf("bravo BRAVO"));
  fs::last_write_time(kept / "b.txt", time);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CacheDamage,
    ::testing::Values(
        Damage{"AFileDeleted", [](const fs::path& kept) { fs::remove(kept / "data" / "a.txt"); }},
        Damage{"AFileTruncated", [](const fs::path& kept) { fs::resize_file(kept / "b.txt", 3); }},
        Damage{"AllFilesDeletedTheFoldersKept",
               [](const fs::path& kept) {
                 for (const char* name : {"data/a.txt", "b.txt", "e2e-probe.exe", "runpack-cache.stamp"})
                   fs::remove(kept / name);
               }},
        Damage{"TheStampRemoved", [](const fs::path& kept) { fs::remove(kept / "runpack-cache.stamp"); }},
        Damage{"ASameSizeChangeUnverified", SameSizeChange, false, true},
        Damage{"ASameSizeChangeVerified", SameSizeChange, true},
        Damage{"AFolderLinkPlanted",
               [](const fs::path& kept) {
                 const fs::path elsewhere = kept.parent_path().parent_path().parent_path().parent_path() / "elsewhere";
                 fs::create_directories(elsewhere);
                 // The same file with the same time, so that only the link tells.
                 fs::copy(kept / "data", elsewhere, fs::copy_options::recursive);
                 fs::last_write_time(elsewhere / "a.txt", fs::last_write_time(kept / "data" / "a.txt"));
                 fs::remove_all(kept / "data");
                 fs::create_directory_symlink(elsewhere, kept / "data");
               }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// Four first starts at once: every one runs, one folder is kept, and no part
// folder is left.
TEST(Cache, FourSimultaneousColdStartsLeaveOneFolder) {
  TestFolder folder;
  const std::string key = PackCached(folder, folder / "app.exe");
  std::vector<std::unique_ptr<TestFolder>> folders;
  std::vector<std::unique_ptr<WineRun>> runs;
  for (int i = 0; i < 4; ++i) {
    folders.push_back(std::make_unique<TestFolder>("run" + std::to_string(i)));
    RunOptions run = Ordinary();
    run.temp = WindowsPath(folder.Temp());
    runs.push_back(std::make_unique<WineRun>(*folders.back(), folder / "app.exe", run));
  }
  for (auto& run : runs) ExpectSoundRun(run->Finish());
  EXPECT_EQ(ListTree(folder.Temp() / "c" / "runpack" / "app"), KeptTree(key));
}

// A second start while the first runs: of the same build it runs from the same
// folder; of another build from its own, and the first's stays while it runs.
TEST(Cache, ASecondStartWhileTheFirstRunsWorks) {
  TestFolder folder;
  const std::string key = PackCached(folder, folder / "app.exe");
  const fs::path root = folder.Temp() / "c" / "runpack" / "app";
  RunOptions slow = Ordinary();
  slow.environment = {{"RUNPACK_PROBE_SLEEP_MS", "4000"}};
  TestFolder first("first");
  slow.temp = WindowsPath(folder.Temp());
  WineRun running(first, folder / "app.exe", slow);
  ::usleep(2000 * 1000);
  RunOptions same = Ordinary();
  same.temp = slow.temp;
  RunResult second = RunToEnd(folder, folder / "app.exe", same);
  ExpectSoundRun(second);
  EXPECT_EQ(ProbeFolderSeen(second.probe), WindowsPath(root / key));
  // The rebuild with one byte changed, under the same name: a new key.
  WriteBytes(folder / "in" / "b.txt", BytesOf("bravo bravO"));
  Pack(folder, folder / "app.exe", folder / "in", {"--run", "e2e-probe.exe", "--unpack-to", "{temp}\\c", "--cache"});
  const std::string newKey = runpack::ReadDistributable(folder / "app.exe").launch->cache->key;
  EXPECT_NE(newKey, key);
  ::usleep(200 * 1000);  // the stamp times differ
  RunResult other = RunToEnd(folder, folder / "app.exe", same);
  ExpectSoundRun(other);
  EXPECT_EQ(ProbeFolderSeen(other.probe), WindowsPath(root / newKey));
  EXPECT_TRUE(fs::exists(root / key / "runpack-cache.stamp")) << "the running copy's folder stays";
  ExpectSoundRun(running.Finish());
  // Once no copy runs from it, the old key goes after the next run of the new.
  ExpectSoundRun(RunToEnd(folder, folder / "app.exe", same));
  EXPECT_EQ(ListTree(root), KeptTree(newKey));
}

// The Unix process of the Wine process whose command line holds name (not the runner's).
pid_t WineProcessRunning(const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(name) != std::string::npos && line.find("e2e-runner") == std::string::npos) return pid_t(std::stol(pid));
  }
  return -1;
}

// A first start killed once its first chunk is written leaves its part
// folder and nothing named by the key; the next start unpacks and keeps one.
TEST(Cache, AStartKilledAfterItsFirstChunkLeavesOnlyAPartFolder) {
  TestFolder folder;
  const fs::path in = ProbeFolder(folder);
  Bytes big(64 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 2654435761u >> 13);
  WriteBytes(in / "big.bin", big);
  const fs::path exe = folder / "killed.exe";
  Pack(folder, exe, in, {"--run", "e2e-probe.exe", "--unpack-to", "{temp}\\c", "--cache"});
  const std::string key = runpack::ReadDistributable(exe).launch->cache->key;
  const fs::path root = folder.Temp() / "c" / "runpack" / "killed";
  bool killed = false;
  {
    WineRun running(folder, exe, Ordinary());
    for (int wait = 0; wait < 2000 && !killed; ++wait) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(root, error)) {
        const fs::path file = entry.path() / "big.bin";
        if (entry.path().filename().string().find(".part-") == std::string::npos || !fs::exists(file, error) ||
            fs::file_size(file, error) < 524288)
          continue;
        const pid_t stub = WineProcessRunning("killed.exe");
        killed = stub > 0 && ::kill(stub, SIGKILL) == 0;
      }
      if (!killed) ::usleep(5000);
    }
    running.Finish();
  }
  ASSERT_TRUE(killed) << "the start was not caught in its first chunks";
  const std::vector<std::string> left = ListTree(root);
  ASSERT_FALSE(left.empty());
  for (const std::string& path : left) EXPECT_EQ(path.rfind(key + ".part-", 0), 0u) << path;
  RunResult next = RunToEnd(folder, exe, Ordinary());
  ExpectSoundRun(next);
  EXPECT_EQ(ProbeFolderSeen(next.probe), WindowsPath(root / key));
  EXPECT_EQ(ReadBytes(root / key / "big.bin").size(), big.size());
}

// A part folder that a killed run left behind (part-way through its files) is
// no cache: the next start unpacks and keeps a folder of its own.
TEST(Cache, AFolderLeftByAKilledRunIsNotUsed) {
  TestFolder folder;
  const std::string key = PackCached(folder, folder / "app.exe");
  const fs::path root = folder.Temp() / "c" / "runpack" / "app";
  fs::create_directories(root / (key + ".part-0badf00d") / "data");
  WriteBytes(root / (key + ".part-0badf00d") / "b.txt", BytesOf("bra"));
  RunResult result = RunToEnd(folder, folder / "app.exe", Ordinary());
  ExpectSoundRun(result);
  EXPECT_EQ(ProbeFolderSeen(result.probe), WindowsPath(root / key));
  std::vector<std::string> expected = KeptTree(key);
  for (const char* left : {".part-0badf00d", ".part-0badf00d/b.txt", ".part-0badf00d/data"}) expected.push_back(key + left);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListTree(root), expected) << "a day old, it goes";
}

// A cache folder that cannot be made (a read-only base) is no failure: the run
// unpacks into a folder of its own as without a cache.
TEST(Cache, AReadOnlyBaseFallsBackToAPerRunFolder) {
  TestFolder folder;
  PackCached(folder, folder / "app.exe");
  const fs::path locked = folder.Temp() / "c" / "runpack";
  fs::create_directories(locked);
  if (mount("runpack-e2e", locked.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(errno);
  RunResult result = RunToEnd(folder, folder / "app.exe", Ordinary());
  umount2(locked.c_str(), MNT_DETACH);
  ExpectSoundRun(result);
  EXPECT_EQ(ProbeFolderSeen(result.probe), result.WorkFolder(WindowsPath(folder.Temp() / "c")));
  EXPECT_EQ(ListTree(folder.Temp()), (std::vector<std::string>{"c", "c/runpack"}));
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
  WriteExe(folder / "bad.exe", LaunchStubBytes(), payload);
  RunResult failed = RunToEnd(folder, folder / "bad.exe");
  ASSERT_EQ(failed["end"], "1") << failed.log;
  EXPECT_EQ(failed["exit_hex"], "FFFFFFFF");
  EXPECT_EQ(failed["windows_seen"], "0") << "no progress window";
  EXPECT_EQ(failed["boxes"], "1");
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e

