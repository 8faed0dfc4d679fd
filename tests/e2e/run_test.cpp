// Runs that succeed: what the launched program finds, what it is given, what comes back.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include "harness.h"

namespace e2e {
namespace {

// Deterministic filler, different for each seed, so that a file mixed up with another shows.
Bytes Filler(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = std::uint8_t(x >> 24);
  }
  return bytes;
}

struct PackedFile {
  std::string name;  // as stored (ANSI, backslashes)
  Bytes data;
  std::uint32_t attributes;
  int date[6];  // local date and time, stored as DOS date and time
  std::uint32_t reported;  // the attributes Wine then shows
};

TEST(Extraction, UnpacksEveryFileAndRunsTheMarkedProgramInTheWorkingFolder) {
  TestFolder folder;
  // The program sits in a subfolder, so that its folder and the working folder differ.
  const std::vector<PackedFile> files = {
      {"readme.txt", BytesOf("read me\r\n"), 0x20, {2023, 6, 1, 8, 30, 0}, 0x20},
      {"empty.txt", {}, 0x20, {1999, 12, 31, 23, 59, 58}, 0x20},
      // No attribute at all: Wine shows every file without others as archive (Windows
      // would show FILE_ATTRIBUTE_NORMAL).
      {"no-attributes.txt", BytesOf("plain"), 0x00, {2001, 9, 9, 1, 46, 40}, 0x20},
      {"data\\read-only.bin", Filler(3000, 1), 0x21, {2010, 2, 3, 4, 5, 6}, 0x21},
      {"data\\deep\\er\\hidden.dat", Filler(17, 2), 0x22, {1980, 1, 1, 0, 0, 0}, 0x22},
      {"data\\deep\\both.sys", Filler(5, 3), 0x27, {2107, 12, 31, 23, 59, 58}, 0x27},
      {"data\\Gr\xFC\xDF" "e.txt", BytesOf("ANSI name"), 0x20, {2024, 2, 29, 12, 0, 0}, 0x20},
      // More than one copy chunk of 512 KiB.
      {"big\\two-chunks.bin", Filler(524288 + 1, 4), 0x20, {2020, 7, 14, 9, 26, 54}, 0x20},
  };
  std::vector<runpack::Entry> entries;
  for (const auto& f : files) {
    auto [y, mo, d, h, mi, s] = f.date;
    entries.push_back({f.name, f.data, DosDateTime(y, mo, d, h, mi, s), f.attributes, false});
  }
  auto probe = ProgramEntry("e2e-probe.exe", "bin\\e2e-probe.exe");
  entries.insert(entries.begin() + 3, probe);
  WriteExe(folder / "app.exe", entries);

  RunOptions options;
  // The arguments reach the program as they were written: an empty pair of quotes, a
  // backslash before a quote, quoted pieces inside one argument.
  options.arguments = " alpha \"beta gamma\" \"\"  \"C:\\my dir\\\" a\"b\"c\" d\"";
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log;

  EXPECT_EQ(result.ExitCode(), 0u);
  EXPECT_EQ(result["boxes"], "0") << result["box_text"];
  EXPECT_EQ(result["job_processes"], "2") << "the stub and the probe";
  EXPECT_EQ(result["job_left"], "0");
  ExpectProgressWindowSeen(result);

  const ProbeReport& report = result.probe;
  ASSERT_TRUE(report.complete) << "the probe did not run to its end";
  std::string work = result.WorkFolder(WindowsPath(folder.Temp()));
  EXPECT_EQ(report.values["cmdline"], "\"" + work + "\\bin\\e2e-probe.exe\"" + options.arguments);
  EXPECT_EQ(report.values["cwd"], work);
  EXPECT_EQ(report.values["module"], work + "\\bin\\e2e-probe.exe");
  EXPECT_EQ(report.values["temp"], WindowsPath(folder.Temp()));
  EXPECT_EQ(report.values["parent_pid"], result["pid"]);
  EXPECT_EQ(report.values["parent_window_present"], "0") << "the window must be closed before the launch";

  EXPECT_EQ(report.files.size(), files.size() + 1);
  for (const auto& f : files) {
    auto [y, mo, d, h, mi, s] = f.date;
    // The DOS time is local time, and TZ is UTC.
    ExpectProbeSawFile(report, f.name, f.data, f.reported, FileTimeAsUtc(y, mo, d, h, mi, s));
  }
  const ProbeFile* program = report.File("bin\\e2e-probe.exe");
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->hash, Fnv1a64(probe.data));
  const std::map<std::string, std::uint32_t> folders = {
      {"bin", 0x10}, {"big", 0x10}, {"data", 0x10}, {"data\\deep", 0x10}, {"data\\deep\\er", 0x10}};
  EXPECT_EQ(report.folders, folders);

  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{}) << "everything unpacked must be gone";
}

// The probe reads its working folder's security while it runs, as any other program of the
// machine would see it. Wine keeps no descriptor of its own: it reports one made from the
// folder's Unix mode, always with full access for the system account and never marked as
// protected, and a folder made without the owner-only DACL also shows read access for
// everyone. So the test asks what Wine can show: no one but the user (and Wine's system
// account) is let in, and the user gets everything, passed on to files and folders.
TEST(Extraction, TheWorkingFolderGrantsItsUserAlone) {
  TestFolder folder;
  WriteExe(folder / "app.exe", {ProgramEntry("e2e-probe.exe", "e2e-probe.exe")});
  RunResult result = RunToEnd(folder, folder / "app.exe");
  ASSERT_EQ(result["end"], "1") << result.log;
  const ProbeReport& report = result.probe;
  ASSERT_TRUE(report.complete) << "the probe did not run to its end";
  ASSERT_EQ(report.values["cwd"], result.WorkFolder(WindowsPath(folder.Temp())));
  std::string user = report.values["user_sid"];
  ASSERT_EQ(user.rfind("S-1-5-21-", 0), 0u) << user;
  ASSERT_EQ(report.values["cwd_dacl"].find("error"), std::string::npos) << report.values["cwd_dacl"];
  const std::string kWineSystemAccount = "0|03|001F01FF|S-1-5-18";
  std::vector<std::string> others;
  bool userHasAll = false;
  for (const auto& [key, value] : report.values.lines) {
    if (key != "cwd_ace" || value == kWineSystemAccount) continue;
    // Allowed (type 0), inherited by files and folders (0x03), all access.
    if (value == "0|03|001F01FF|" + user)
      userHasAll = true;
    else
      others.push_back(value);
  }
  EXPECT_TRUE(userHasAll) << report.values["cwd_dacl"];
  EXPECT_EQ(others, std::vector<std::string>{}) << "entries for anyone but the user";
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

// Names compare as Windows does: a later entry of a name already unpacked, in any case,
// replaces the earlier file, and the folder ends up with one file of the later contents.
TEST(Extraction, ASecondEntryOfTheSameNameReplacesTheFirst) {
  TestFolder folder;
  const Bytes later = BytesOf("the later contents");
  WriteExe(folder / "app.exe", {{"data\\same.txt", BytesOf("the first, longer contents"),
                                 DosDateTime(2001, 1, 1, 0, 0, 0), 0x20, false},
                                ProgramEntry("e2e-probe.exe", "e2e-probe.exe"),
                                {"DATA\\Same.txt", later, DosDateTime(2002, 2, 2, 2, 2, 2), 0x20, false}});
  RunResult result = RunToEnd(folder, folder / "app.exe");
  ASSERT_EQ(result["end"], "1") << result.log;
  ASSERT_TRUE(result.probe.complete) << "the probe did not run to its end";
  EXPECT_EQ(result["boxes"], "0") << result["box_text"];
  ASSERT_EQ(result.probe.files.size(), 2u);
  const ProbeFile* kept = result.probe.File("data\\same.txt");
  ASSERT_NE(kept, nullptr) << "the first entry names the file";
  EXPECT_EQ(kept->size, later.size());
  EXPECT_EQ(kept->hash, Fnv1a64(later));
  EXPECT_EQ(kept->lastWrite, FileTimeAsUtc(2002, 2, 2, 2, 2, 2));
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------

class ExitCode : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ExitCode, PassesThroughAllThirtyTwoBits) {
  TestFolder folder;
  WriteExe(folder / "app.exe", {ProgramEntry("e2e-probe.exe", "e2e-probe.exe")});
  RunOptions options;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", GetParam());
  options.probeExit = code;
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log;
  ASSERT_TRUE(result.probe.complete);
  EXPECT_EQ(result.ExitCode(), GetParam());
  EXPECT_EQ(result["boxes"], "0");
  // No arguments: Wine then adds nothing after the program's quoted path.
  EXPECT_EQ(result.probe.values["cmdline"],
            "\"" + result.WorkFolder(WindowsPath(folder.Temp())) + "\\e2e-probe.exe\"");
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Codes, ExitCode, ::testing::Values(0u, 3u, 0x80000000u, 0xFFFFFFFEu),
                         [](const auto& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "x%08X", info.param);
                           return std::string(name);
                         });

// ---------------------------------------------------------------------------

// The stored time is local time, turned into UTC with the offset in force at extraction,
// not with the one of the stored date: a summer date extracted in winter moves by the
// winter offset.
struct ZoneCase {
  const char* name;
  const char* tz;
  int date[6];
};

// The zone's offset from UTC now, in seconds east, from the host's time-zone data.
long OffsetNow(const char* tz) {
  const char* saved = std::getenv("TZ");
  std::string old = saved ? saved : "";
  setenv("TZ", tz, 1);
  tzset();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  long offset = local.tm_gmtoff;
  if (saved) setenv("TZ", old.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  return offset;
}

class TimeZone : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(TimeZone, LastWriteTimeIsTheStoredLocalTimeInUtc) {
  const ZoneCase& c = GetParam();
  TestFolder folder;
  auto [y, mo, d, h, mi, s] = c.date;
  runpack::Entry file{"stamp.txt", BytesOf("x"), DosDateTime(y, mo, d, h, mi, s), 0x20, false};
  WriteExe(folder / "app.exe", {ProgramEntry("e2e-probe.exe", "e2e-probe.exe"), file});
  RunOptions options;
  options.tz = c.tz;
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log;
  ASSERT_TRUE(result.probe.complete);
  const ProbeFile* seen = result.probe.File("stamp.txt");
  ASSERT_NE(seen, nullptr);
  long offset = OffsetNow(c.tz);
  std::int64_t shift = std::int64_t(FileTimeAsUtc(y, mo, d, h, mi, s)) - std::int64_t(seen->lastWrite);
  EXPECT_EQ(shift, std::int64_t(offset) * 10000000) << "UTC = local time - the offset in force now (" << offset
                                                    << " s)";
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeZone,
                         ::testing::Values(ZoneCase{"Utc", "UTC", {2024, 1, 15, 12, 30, 20}},
                                           // +5:30 all year, so this one never depends on the season
                                           ZoneCase{"Kolkata", "Asia/Kolkata", {2024, 1, 15, 12, 30, 20}},
                                           ZoneCase{"BerlinWinterDate", "Europe/Berlin", {2024, 1, 15, 12, 30, 20}},
                                           ZoneCase{"BerlinSummerDate", "Europe/Berlin", {2024, 7, 15, 12, 30, 20}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// A console program gets a console host that holds the working folder for a moment after the
// program has ended; the clean-up must still remove everything.
TEST(Launch, ConsoleProgramsFolderIsStillRemoved) {
  TestFolder folder;
  WriteExe(folder / "app.exe", {ProgramEntry("e2e-probe-console.exe", "tool\\console.exe"),
                                {"tool\\data.txt", BytesOf("data"), DosDateTime(2024, 1, 1, 0, 0, 0), 0x21, false}});
  RunOptions options;
  options.probeExit = "7";
  options.arguments = " one";
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log;
  ASSERT_TRUE(result.probe.complete);
  std::string work = result.WorkFolder(WindowsPath(folder.Temp()));
  EXPECT_EQ(result.probe.values["cwd"], work);
  EXPECT_EQ(result.probe.values["cmdline"], "\"" + work + "\\tool\\console.exe\" one");
  EXPECT_EQ(result.ExitCode(), 7u);
  EXPECT_EQ(result["boxes"], "0");
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

// A program that writes a file beside itself leaves it, with the folders that hold it; the
// run's own files still go, and the stub ends at once: what stays would not go by waiting.
// Wine's relay log shows the stub's calls: its clean-up deletes, and it pauses not once.
TEST(Launch, AFileTheProgramLeavesStaysAndTheStubDoesNotWaitForIt) {
  TestFolder folder;
  WriteExe(folder / "app.exe", {ProgramEntry("e2e-probe.exe", "bin\\e2e-probe.exe"),
                                {"bin\\data.txt", BytesOf("data"), DosDateTime(2024, 1, 1, 0, 0, 0), 0x21, false},
                                {"readme.txt", BytesOf("readme"), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, false}});
  RunOptions options;
  options.environment = {{"RUNPACK_PROBE_LEAVE", "settings.ini"}, {"WINEDEBUG", "+pid,+relay"}};
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log.substr(0, 4000);
  ASSERT_TRUE(result.probe.complete);
  EXPECT_EQ(result.ExitCode(), 0u);
  EXPECT_EQ(result["boxes"], "0");
  const std::string work = "~sfx" + result["pid_hex"];
  EXPECT_EQ(ListTree(folder.Temp()), (std::vector<std::string>{work, work + "/bin", work + "/bin/settings.ini"}));
  // Each line of the log begins with the calling process's id, in 4 lower-case hex digits.
  std::string stub = result["pid_hex"].substr(4) + ":";
  for (char& c : stub) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::map<std::string, int> calls;
  std::istringstream log(result.log);
  for (std::string line; std::getline(log, line);)
    if (line.rfind(stub, 0) == 0)
      for (const char* op : {"DeleteFileW", "RemoveDirectoryW", "Sleep"})
        calls[op] += line.find(std::string("Call KERNEL32.") + op + "(") != std::string::npos;
  EXPECT_EQ(calls["DeleteFileW"], 4) << "the log holds the stub's calls: a delete for each listed file, the "
                                         "read-only one's again once its attributes are cleared";
  EXPECT_GE(calls["RemoveDirectoryW"], 2);
  EXPECT_EQ(calls["Sleep"], 0) << "the clean-up paused";
}

TEST(Launch, TheLastOfSeveralMarkedEntriesRuns) {
  TestFolder folder;
  WriteExe(folder / "app.exe", {ProgramEntry("e2e-probe.exe", "first\\e2e-probe.exe"),
                                {"data.txt", BytesOf("data"), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, false},
                                ProgramEntry("e2e-probe.exe", "second\\e2e-probe.exe")});
  RunResult result = RunToEnd(folder, folder / "app.exe");
  ASSERT_EQ(result["end"], "1") << result.log;
  ASSERT_TRUE(result.probe.complete);
  EXPECT_EQ(result.probe.values["module"], result.WorkFolder(WindowsPath(folder.Temp())) + "\\second\\e2e-probe.exe");
  EXPECT_EQ(result["job_processes"], "2") << "one program only";
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

// The example program, packed by the packer's own command line, finds its text file beside it.
TEST(Launch, PackedHelloExampleReadsItsFileAndReturnsItsArgumentCount) {
  TestFolder folder;
  fs::path exe = folder / "hello-packed.exe";
  int status = RunCommand({PackerExe().string(), "build", "--quiet", "-o", exe.string(), "--run", "hello.exe",
                           (WindowsBin() / "hello.exe").string(), (WindowsBin() / "greeting.txt").string()},
                          {}, folder / "runpack.log");
  ASSERT_EQ(status, 0) << "runpack build failed";

  RunOptions options;
  options.arguments = " one \"two three\"";
  options.answerLaunchedBoxes = true;  // hello shows its findings in a box of its own
  RunResult result = RunToEnd(folder, exe, options);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result.ExitCode(), 2u);
  EXPECT_EQ(result["boxes"], "1");
  EXPECT_EQ(result["box_caption"], "hello");
  std::string greeting;
  for (char c : ReadBytes(WindowsBin() / "greeting.txt"))
    if (c != '\r') greeting += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(result["box_text"], "hello: 2 arguments\r\n  1: one\r\n  2: two three\r\n\r\ngreeting.txt from " +
                                    result.WorkFolder(WindowsPath(folder.Temp())) + ":\r\n" + greeting);
  EXPECT_EQ(result["window_exists_at_box"], "0") << "the progress window closes before the launch";
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
