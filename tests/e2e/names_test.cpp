// Names in any script under Wine: one distributable with Latin, Cyrillic and CJK names,
// built once by the packer (its names UTF-8, with the mark), unpacks and runs the same in
// four locales whose ANSI code pages hold some of its names or none of them; a stub that
// knows no launch record refuses it.
//
// Built into both test executables: other languages need the exclusive prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "harness.h"

namespace e2e {
namespace {

struct NamedFile {
  std::string name;  // UTF-8, '/' between folders
  std::string data;
  int day;            // of March 2024, 12:34:56 UTC
  std::uint32_t attributes;
};

const NamedFile kFiles[] = {
    {"Donn\xC3\xA9" "es/na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9", 10, 0x21},
    {"\xD0\x94\xD0\xBE\xD0\xBC/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt", "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", 11, 0x20},
    {"\xE6\x95\xB0\xE6\x8D\xAE/\xE6\x96\x87\xE4\xBB\xB6.txt", "\xE6\x96\x87\xE4\xBB\xB6", 12, 0x22},
};
const std::string kProgram = "Caf\xC3\xA9.exe";

std::string Backslashed(std::string name) {
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

#if RUNPACK_E2E_EXCLUSIVE

void SetTime(const fs::path& path, int day) {
  struct tm when = {};
  when.tm_year = 2024 - 1900, when.tm_mon = 2, when.tm_mday = day, when.tm_hour = 12, when.tm_min = 34,
  when.tm_sec = 56;
  const struct utimbuf times = {timegm(&when), timegm(&when)};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

TEST(Utf8Names, OneDistributableUnpacksAndRunsTheSameInEveryLocale) {
  TestFolder build("build");
  const fs::path in = build / "in";
  fs::create_directories(in);
  fs::copy_file(WindowsBin() / "e2e-probe.exe", in / kProgram);
  SetTime(in / kProgram, 9);
  for (const NamedFile& f : kFiles) {
    fs::create_directories((in / f.name).parent_path());
    WriteBytes(in / f.name, BytesOf(f.data));
    SetTime(in / f.name, f.day);
  }
  const fs::path exe = build / "app.exe";
  const int status = RunCommand({PackerExe().string(), "build", "--quiet", "--time-zone", "utc", "-o", exe.string(),
                                 "--run", kProgram, "--attributes", kFiles[0].name + "=+R", "--attributes",
                                 kFiles[2].name + "=+H", "--", in.string()},
                                {}, build / "pack.log");
  const Bytes said = ReadBytes(build / "pack.log");
  ASSERT_EQ(status, 0) << std::string(said.begin(), said.end());

  for (const char* lang : {"ru_RU", "de_DE", "zh_CN", "en_US"}) {
    SCOPED_TRACE(lang);
    TestFolder folder(lang);
    RunOptions options;
    options.prefix = Prefix::kExclusive;
    options.lang = std::string(lang) + ".UTF-8";
    options.arguments = " \"\xD0\xBE\xD0\xB4\xD0\xB8\xD0\xBD \xD0\xB4\xD0\xB2\xD0\xB0\" \xE6\x95\xB0 na\xC3\xAFve";
    options.environment = {{"RUNPACK_PROBE_NAMES", "utf8"}};
    RunResult result = RunToEnd(folder, exe, options);
    ASSERT_EQ(result["end"], "1") << result.log;
    EXPECT_EQ(result["boxes"], "0") << result["box_text"];
    EXPECT_EQ(result.ExitCode(), 0u);
    ASSERT_TRUE(result.probe.complete);
    const std::string module = result.probe.values["module_w"];
    EXPECT_EQ(module.substr(module.rfind('\\') + 1), kProgram) << "the program runs by its own name";
    EXPECT_EQ(Arguments(result.probe),
              (std::vector<std::string>{"\xD0\xBE\xD0\xB4\xD0\xB8\xD0\xBD \xD0\xB4\xD0\xB2\xD0\xB0", "\xE6\x95\xB0",
                                        "na\xC3\xAFve"}));
    ExpectProbeSawFile(result.probe, kProgram, ReadBytes(in / kProgram), 0x20, FileTimeAsUtc(2024, 3, 9, 12, 34, 56));
    std::map<std::string, std::uint32_t> folders;
    for (const NamedFile& f : kFiles) {
      ExpectProbeSawFile(result.probe, Backslashed(f.name), BytesOf(f.data), f.attributes,
                         FileTimeAsUtc(2024, 3, f.day, 12, 34, 56));
      folders[f.name.substr(0, f.name.find('/'))] = 0x10;
    }
    EXPECT_EQ(result.probe.folders, folders);
    EXPECT_EQ(result.probe.files.size(), std::size(kFiles) + 1);
    EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
  }
}

#else

// A stub without launch records (the built-in one for payloads without, as any from
// before them) takes the one that carries the names mark for a damaged entry: one 193 box, nothing run, nothing left, no UTF-8 name written as ANSI.
TEST(Utf8Names, AStubThatKnowsNoLaunchRecordRefusesThem) {
  TestFolder folder;
  runpack::LaunchSettings settings;
  settings.utf8Names = true;
  Bytes payload = runpack::EncodeLaunchRecord(settings);
  std::vector<runpack::Entry> entries = {ProgramEntry("e2e-probe.exe", kProgram)};
  for (const NamedFile& f : kFiles)
    entries.push_back({Backslashed(f.name), BytesOf(f.data), DosDateTime(2024, 3, f.day, 12, 34, 56), f.attributes, false});
  const Bytes records = runpack::EncodePayload(entries);
  payload.insert(payload.end(), records.begin(), records.end());
  WriteExe(folder / "app.exe", StubBytes(), payload);
  RunResult result = RunToEnd(folder, folder / "app.exe");
  ASSERT_EQ(result["end"], "1") << result.log;
  ExpectRefusedAsDamaged(result, folder / "app.exe", folder.Temp());
}

#endif

}  // namespace
}  // namespace e2e
