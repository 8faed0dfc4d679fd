// The launch settings in the packer: what the options become, the record's
// bytes, a build that carries them (and one that does not), and how list and
// verify show and check them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pack/packer.h"
#include "pack/build/sha256.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using packtest::Bytes;
using packtest::RunCli;

runpack::LaunchSettings Parse(runpack::LaunchOptions options) { return runpack::ParseLaunchOptions(options); }

std::string Repeated(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// The data of a record (between its fixed start and its checksum).
Bytes RecordData(const Bytes& record) {
  return Bytes(record.begin() + payload::kLaunchRecordFixedSize, record.end() - payload::kChecksumSize);
}

TEST(LaunchOptions, BecomeTheSettingsTheStubTakes) {
  struct Case {
    runpack::LaunchOptions options;
    runpack::LaunchSettings settings;
  } cases[] = {
      {{}, {}},
      {{.arguments = "-jar \"%D\\app.jar\" %*"}, {.arguments = u"-jar \"%D\\app.jar\" %*"}},
      {{.arguments = ""}, {.arguments = u""}},
      {{.arguments = "\xD0\x9F\xD1\x80\xD0\xB8 %%"}, {.arguments = u"\u041F\u0440\u0438 %%"}},
      {{.runSystem = "{system}\\cscript.exe"}, {.systemProgram = runpack::RootedPath{1, u"\\cscript.exe"}}},
      {{.runSystem = "{Windows}/System32/msiexec.exe"}, {.systemProgram = runpack::RootedPath{2, u"\\System32\\msiexec.exe"}}},
      {{.runSystem = "{PROGRAMFILES}\\Tool\\t.exe"}, {.systemProgram = runpack::RootedPath{3, u"\\Tool\\t.exe"}}},
      {{.startFolder = "unpacked"}, {.startFolder = payload::kStartInUnpacked}},
      {{.startFolder = "Caller"}, {.startFolder = payload::kStartInCaller}},
      {{.unpackTo = "{temp}"}, {}},  // the default: no setting
      {{.unpackTo = "{temp}\\Sub"}, {.unpackBase = runpack::RootedPath{1, u"\\Sub"}}},
      {{.unpackTo = "{localappdata}\\My App"}, {.unpackBase = runpack::RootedPath{2, u"\\My App"}}},
      {{.unpackTo = "{beside}"}, {.unpackBase = runpack::RootedPath{3, u""}}},
      {{.unpackTo = "{localappdata}\\\xE6\x9D\x8E"}, {.unpackBase = runpack::RootedPath{2, u"\\\u674E"}}},
      // The fonts' character set is the one the lines' script needs.
      {{.windowText = "Установка|Подождите..."}, {.windowText = runpack::WindowText{204, "Установка", "Подождите..."}}},
      {{.windowText = "インストール中|お待ちください"},
       {.windowText = runpack::WindowText{128, "インストール中", "お待ちください"}}},
      {{.windowText = "안녕|잠시만"}, {.windowText = runpack::WindowText{129, "안녕", "잠시만"}}},
      {{.windowText = "正在安装|请稍等"}, {.windowText = runpack::WindowText{134, "正在安装", "请稍等"}}},
      {{.windowText = "Setting up|Please wait"}, {.windowText = runpack::WindowText{0, "Setting up", "Please wait"}}},
      // Split at the first bar; either line may be empty; 63 characters of two bytes each fit
      // (and GB2312 holds both lines).
      {{.windowText = "a|b|c"}, {.windowText = runpack::WindowText{0, "a", "b|c"}}},
      {{.windowText = "|"}, {.windowText = runpack::WindowText{0, "", ""}}},
      {{.windowText = Repeated("é", 63) + "|" + Repeated("中", 63)},
       {.windowText = runpack::WindowText{134, Repeated("é", 63), Repeated("中", 63)}}},
      {{.noWindow = true}, {.noWindow = true}},
      {{.unpackTo = "{beside}", .noWindow = true}, {.unpackBase = runpack::RootedPath{3, u""}, .noWindow = true}},
      // The key and the folder are the build's; the options give the mode.
      {{.cache = "on"}, {.cache = runpack::CacheSetting{payload::kCacheChecked, std::string(32, '0'), "app"}}},
      {{.cache = "Verify"}, {.cache = runpack::CacheSetting{payload::kCacheVerified, std::string(32, '0'), "app"}}},
      // The cache's own default base is {localappdata}, so {temp} is written then.
      {{.unpackTo = "{temp}", .cache = "on"},
       {.unpackBase = runpack::RootedPath{1, u""}, .cache = runpack::CacheSetting{payload::kCacheChecked, std::string(32, '0'), "app"}}},
  };
  for (const Case& c : cases) {
    const runpack::LaunchSettings settings = Parse(c.options);
    EXPECT_EQ(settings, c.settings) << runpack::FormatLaunch(c.settings);
    // What the record holds reads back as it went in.
    const Bytes record = runpack::EncodeLaunchRecord(settings);
    if (settings.Empty()) {
      EXPECT_TRUE(record.empty());
      continue;
    }
    const std::span<const std::uint8_t> data(record.data() + payload::kLaunchRecordFixedSize,
                                             record.size() - payload::kLaunchRecordFixedSize - payload::kChecksumSize);
    EXPECT_EQ(runpack::DecodeLaunchData(data), settings);
  }
}

// The record is an entry record as the stub walks it: its fixed start, the
// fields in the order of their tags, and the inverse of the right checksum.
TEST(LaunchRecord, IsLaidOutAsTheStubReadsIt) {
  const Bytes record = runpack::EncodeLaunchRecord(Parse({.arguments = "%*", .startFolder = "caller"}));
  const std::string name = "runpack.launch";
  Bytes expected = {0, 14, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), name.begin(), name.end());
  const Bytes data = {1, 0, 4, 0, 0, 0, '%', 0, '*', 0,  // the arguments
                      3, 0, 1, 0, 0, 0, 2};              // the start folder
  expected.insert(expected.end(), data.begin(), data.end());
  std::uint32_t sum = 0;
  for (std::size_t i = 17; i < expected.size(); ++i) sum += expected[i];
  for (int shift = 0; shift < 32; shift += 8) expected.push_back(std::uint8_t(~sum >> shift));
  EXPECT_EQ(record, expected);
}

// The window text is its character set, then each line in UTF-8 with a NUL; no
// window is a field without a value.
TEST(LaunchRecord, TheWindowFieldsAreLaidOutAsTheStubReadsThem) {
  EXPECT_EQ(RecordData(runpack::EncodeLaunchRecord(Parse({.windowText = "Я|ok"}))),
            (Bytes{5, 0, 7, 0, 0, 0, 204, 0xD0, 0xAF, 0, 'o', 'k', 0}));
  EXPECT_EQ(RecordData(runpack::EncodeLaunchRecord(Parse({.noWindow = true}))), (Bytes{6, 0, 0, 0, 0, 0}));
}

// What the stub refuses in the window fields, and how it reads what it takes.
TEST(LaunchRecord, TheWindowFieldsAreReadAsTheStubReadsThem) {
  struct Case {
    Bytes data;
    std::string problem;  // "" when taken
    runpack::LaunchSettings settings = {};
  } cases[] = {
      {{5, 0, 3, 0, 0, 0, 0, 'a', 'b'}, "the window text: 3 bytes not ending with a NUL"},
      {{5, 0, 2, 0, 0, 0, 0, 0}, "the window text: 2 bytes; the stub takes a character set and lines"},
      {{5, 0, 0, 0, 0, 0}, "the window text: 0 bytes"},
      {{6, 0, 1, 0, 0, 0, 1}, "no window: 1 bytes; the stub takes none"},
      {{6, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0}, "tag 6 is given twice"},
      {{9, 0, 0, 0, 0, 0}, "tag 9 is no setting this stub knows"},
      // One NUL: the second line is empty; a third line is never drawn.
      {{5, 0, 3, 0, 0, 0, 134, 'a', 0}, "", {.windowText = runpack::WindowText{134, "a", ""}}},
      {{5, 0, 7, 0, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}, "", {.windowText = runpack::WindowText{0, "a", "b"}}},
      {{5, 0, 3, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0}, "", {.windowText = runpack::WindowText{0, "", ""}, .noWindow = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    if (c.problem.empty()) {
      EXPECT_EQ(runpack::DecodeLaunchData(c.data), c.settings);
      continue;
    }
    try {
      runpack::DecodeLaunchData(c.data);
      ADD_FAILURE() << "taken";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
    }
  }
}

// The estimate adds up the face's own widths (as Wine draws "MS Sans Serif" at the
// window's size; the Wine test holds them to what is drawn), a full em for the
// rest, and warns of a line wider than the 288 pixels from the text's start to
// the bar's right edge.
TEST(LaunchWarnings, ALineWiderThanTheWindowIsWarnedOf) {
  struct Case {
    std::string line;
    std::size_t pixels;  // 0: no warning
  } cases[] = {
      {"Initializing...", 0},
      {"Attendez, s’il vous plaît...", 0},
      {Repeated("x", 36), 0},                 // 8 pixels each: exactly the width
      {Repeated("x", 37), 296},
      {Repeated("а", 32), 0},                 // Cyrillic a, 9 pixels
      {Repeated("а", 33), 297},
      {"Пожалуйста, подождите, идёт установка", 311},
      {Repeated("中", 18), 0},                // an em of 16
      {Repeated("中", 19), 304},
      {Repeated("W", 21), 294},               // 14 pixels
  };
  for (const Case& c : cases) {
    const std::vector<std::string> warnings = runpack::LaunchWarnings(Parse({.windowText = "ok|" + c.line}));
    if (!c.pixels) {
      EXPECT_TRUE(warnings.empty()) << c.line << ": " << (warnings.empty() ? "" : warnings[0]);
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.line;
    EXPECT_NE(warnings[0].find("line 2, \"" + c.line + "\", is about " + std::to_string(c.pixels) +
                               " pixels wide, more than the 288"),
              std::string::npos)
        << warnings[0];
  }
  EXPECT_EQ(runpack::LaunchWarnings(Parse({.windowText = Repeated("中", 19) + "|" + Repeated("x", 37)})).size(), 2u);
  EXPECT_TRUE(runpack::LaunchWarnings(Parse({.noWindow = true})).empty());
}

// The two built-in stubs for payloads with a launch record read it, and the two
// for the others neither read it nor declare the cache or the names mark.
TEST(LaunchRecord, EveryLaunchStubTheRunpackCarriesReadsIt) {
  for (const auto& stub : {runpack::EmbeddedLaunchStub(), runpack::EmbeddedLaunchInflatingStub()}) {
    EXPECT_TRUE(runpack::StubReadsLaunchRecords(stub));
    EXPECT_TRUE(runpack::StubKeepsFolders(stub));
    EXPECT_TRUE(runpack::StubReadsUtf8Names(stub));
  }
  for (const auto& stub : {runpack::EmbeddedStub(), runpack::EmbeddedInflatingStub()}) {
    EXPECT_FALSE(runpack::StubReadsLaunchRecords(stub));
    EXPECT_FALSE(runpack::StubKeepsFolders(stub));
    EXPECT_FALSE(runpack::StubReadsUtf8Names(stub));
  }
  EXPECT_FALSE(runpack::StubReadsLaunchRecords(packtest::MakeStub()));
  EXPECT_TRUE(runpack::StubReadsLaunchRecords(packtest::MakeLaunchStub()));
  EXPECT_FALSE(runpack::StubKeepsFolders(packtest::MakeLaunchStub()));
  // And the names mark, which takes the record too.
  EXPECT_FALSE(runpack::StubReadsUtf8Names(packtest::MakeLaunchStub()));
  EXPECT_TRUE(runpack::StubReadsUtf8Names(packtest::MakeUtf8NamesStub()));
  packtest::Bytes markOnly = packtest::MakeStub();
  std::copy_n(payload::kUtf8NamesField, payload::kUtf8NamesFieldSize, markOnly.begin() + 0x2A0);
  EXPECT_FALSE(runpack::StubReadsUtf8Names(markOnly)) << "the mark's bytes by chance, in a stub that reads no record";
}

class LaunchBuildTest : public packtest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    stub = packtest::MakeLaunchStub();
    packtest::WriteFileBytes(dir / "stub.exe", stub);
    packtest::WriteFileText(dir / "in" / "bin" / "app.exe", "program");
    packtest::WriteFileText(dir / "in" / "hello.js", "WScript.Echo('hello')");
  }
  packtest::CliResult Build(std::vector<std::string> extra, const std::string& output = "out.exe") {
    std::vector<std::string> args{"build", "-q", "-o", output, "--stub", "stub.exe", "in"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunCli(args, dir);
  }
  // The payload of out.exe's entries, bin\app.exe marked to run or not.
  Bytes Entries(bool runApp) {
    std::vector<runpack::Entry> entries;
    for (const runpack::StoredEntry& stored : runpack::ReadDistributable(dir / "out.exe").entries) {
      runpack::Entry e;
      e.name = stored.name;
      const std::string data = stored.name == "hello.js" ? "WScript.Echo('hello')" : "program";
      e.data.assign(data.begin(), data.end());
      e.run = runApp && stored.name == "bin\\app.exe";
      e.fileDateTime = stored.header.FileDateTime;
      entries.push_back(e);
    }
    return runpack::EncodePayload(entries);
  }
  packtest::ZoneGuard zone{"UTC0"};
  Bytes stub;
};

// Without a launch option nothing changes: no record, the same bytes as
// before; with one, the record comes right after the stub.
TEST_F(LaunchBuildTest, TheRecordFollowsTheStubOnlyWhenASettingIsGiven) {
  packtest::SetModified(dir / "in" / "bin" / "app.exe", 1623752431);
  packtest::SetModified(dir / "in" / "hello.js", 1623752431);
  ASSERT_EQ(Build({"--run", "bin/app.exe"}, "plain.exe").status, 0);
  ASSERT_EQ(Build({"--run", "bin/app.exe", "--unpack-to", "{temp}"}, "temp.exe").status, 0);
  EXPECT_EQ(packtest::ReadFileBytes(dir / "temp.exe"), packtest::ReadFileBytes(dir / "plain.exe"))
      << "{temp} is the default and needs no record";

  const packtest::CliResult r = Build({"--run", "bin/app.exe", "--args", "-x \"%D\" %*", "--unpack-to", "{beside}"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes file = packtest::ReadFileBytes(dir / "out.exe");
  Bytes expected = stub;
  const Bytes record = runpack::EncodeLaunchRecord(Parse({.arguments = "-x \"%D\" %*", .unpackTo = "{beside}"}));
  expected.insert(expected.end(), record.begin(), record.end());
  const Bytes entries = Entries(true);
  expected.insert(expected.end(), entries.begin(), entries.end());
  EXPECT_EQ(file, expected);
  // The plain build is the same without the record.
  Bytes plain = stub;
  plain.insert(plain.end(), entries.begin(), entries.end());
  EXPECT_EQ(packtest::ReadFileBytes(dir / "plain.exe"), plain);

  const runpack::Distributable d = runpack::ReadDistributable(dir / "out.exe");
  ASSERT_TRUE(d.launch);
  EXPECT_EQ(d.launchOffset, stub.size());
  EXPECT_EQ(d.entries.size(), 2u) << "the record is no entry";
  EXPECT_TRUE(runpack::FindProblems(d, 1252).empty());
  EXPECT_FALSE(runpack::ReadDistributable(dir / "plain.exe").launch);
}

// In a compressed payload the deflate mark follows the launch record.
TEST_F(LaunchBuildTest, ACompressedPayloadHasItsMarkAfterTheRecord) {
  Bytes inflating = packtest::MakeLaunchStub();
  std::copy_n(payload::kDeflateMark.bytes, payload::kDeflateMarkSize, inflating.begin() + 0x300);
  packtest::WriteFileBytes(dir / "stub.exe", inflating);
  packtest::WriteFileText(dir / "in" / "big.txt", std::string(100000, 'b'));
  ASSERT_EQ(Build({"--run", "bin/app.exe", "--compress", "--cwd", "caller"}).status, 0);
  const Bytes file = packtest::ReadFileBytes(dir / "out.exe");
  const Bytes record = runpack::EncodeLaunchRecord(Parse({.startFolder = "caller"}));
  EXPECT_TRUE(std::equal(record.begin(), record.end(), file.begin() + std::ptrdiff_t(inflating.size())));
  EXPECT_TRUE(std::equal(payload::kDeflateMark.bytes, payload::kDeflateMark.bytes + payload::kDeflateMarkSize,
                         file.begin() + std::ptrdiff_t(inflating.size() + record.size())));
  const runpack::Distributable d = runpack::ReadDistributable(dir / "out.exe");
  EXPECT_TRUE(d.compressed);
  ASSERT_TRUE(d.launch);
  EXPECT_EQ(d.launch->startFolder, payload::kStartInCaller);
  EXPECT_TRUE(runpack::FindProblems(d, 1252).empty());
  ASSERT_EQ(RunCli({"extract", "-q", "out.exe", "x"}, dir).status, 0);
  EXPECT_EQ(packtest::ReadFileBytes(dir / "x" / "big.txt").size(), 100000u);
}

// A system program marks no packed file; list and verify show the settings,
// text and JSON alike.
TEST_F(LaunchBuildTest, ListAndVerifyShowTheSettings) {
  const packtest::CliResult r = Build({"--run-system", "{system}\\cscript.exe", "--args", "//nologo \"%D\\hello.js\"",
                                       "--cwd", "caller", "--unpack-to", "{localappdata}\\Hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const runpack::StoredEntry& e : runpack::ReadDistributable(dir / "out.exe").entries)
    EXPECT_EQ(e.header.RunFlag, 0) << e.name;

  const packtest::CliResult list = RunCli({"list", "out.exe"}, dir);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\nArguments: //nologo \"%D\\hello.js\" (then the caller's, if any)\n"
                          "System program: {system}\\cscript.exe\n"
                          "Start folder: caller\n"
                          "Unpack under: {localappdata}\\Hello (else {temp})\n"),
            std::string::npos)
      << list.out;

  const packtest::CliResult json = RunCli({"list", "--json", "out.exe"}, dir);
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["launch"]["offset"], stub.size());
  EXPECT_EQ(doc["launch"]["arguments"], "//nologo \"%D\\hello.js\"");
  EXPECT_EQ(doc["launch"]["systemProgram"], "{system}\\cscript.exe");
  EXPECT_EQ(doc["launch"]["startFolder"], "caller");
  EXPECT_EQ(doc["launch"]["unpackTo"], "{localappdata}\\Hello");
  EXPECT_EQ(doc["problems"], nlohmann::json::array());

  const packtest::CliResult verify = RunCli({"verify", "out.exe"}, dir);
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.out.find("out.exe: launch record at offset " + std::to_string(stub.size()) +
                            "\nout.exe: Arguments: //nologo"),
            std::string::npos)
      << verify.out;

  // Without a record, JSON says so and the text has no launch lines.
  ASSERT_EQ(Build({"--run", "bin/app.exe"}, "plain.exe").status, 0);
  EXPECT_TRUE(nlohmann::json::parse(RunCli({"list", "--json", "plain.exe"}, dir).out)["launch"].is_null());
  EXPECT_EQ(RunCli({"list", "plain.exe"}, dir).out.find("Arguments:"), std::string::npos);
}

// The window settings as list shows them; a line wider than the window is warned
// of, and a console distributable, which has no window, says they change nothing.
TEST_F(LaunchBuildTest, ListShowsTheWindowSettingsAndTheBuildWarnsOfWhatTheyCannotDo) {
  const std::string wide(45, 'W');
  packtest::CliResult r = RunCli({"build", "-o", "out.exe", "--stub", "stub.exe", "--run", "bin/app.exe",
                                  "--window-text", "Установка|" + wide, "in"},
                                 dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: --window-text: line 2, \"" + wide + "\", is about 630 pixels wide"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("line 1"), std::string::npos) << r.err;
  EXPECT_NE(RunCli({"list", "out.exe"}, dir).out.find("\nWindow text: \"Установка\" | \"" + wide + "\" (character set 204)\n"),
            std::string::npos);
  nlohmann::json doc = nlohmann::json::parse(RunCli({"list", "--json", "out.exe"}, dir).out);
  EXPECT_EQ(doc["launch"]["windowText"]["lines"], nlohmann::json::array({"Установка", wide}));
  EXPECT_EQ(doc["launch"]["windowText"]["charset"], 204);
  EXPECT_EQ(doc["launch"]["noWindow"], false);

  ASSERT_EQ(Build({"--run", "bin/app.exe", "--no-window"}).status, 0);
  EXPECT_NE(RunCli({"list", "out.exe"}, dir).out.find("\nWindow: none (failures still show their box)\n"), std::string::npos);
  doc = nlohmann::json::parse(RunCli({"list", "--json", "out.exe"}, dir).out);
  EXPECT_TRUE(doc["launch"]["windowText"].is_null());
  EXPECT_EQ(doc["launch"]["noWindow"], true);

  // The built-in stub, which can be made a console program.
  r = RunCli({"build", "-o", "out.exe", "--run", "bin/app.exe", "--console", "--no-window", "in"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("--no-window: a console distributable has no progress window; the option changes nothing"),
            std::string::npos)
      << r.err;
}

// What the stub would refuse in a record, verify reports, naming the record.
TEST_F(LaunchBuildTest, VerifyReportsWhatTheStubWouldRefuse) {
  ASSERT_EQ(Build({"--run", "bin/app.exe", "--cwd", "caller"}).status, 0);
  const Bytes sound = packtest::ReadFileBytes(dir / "out.exe");
  const std::size_t data = stub.size() + payload::kLaunchRecordFixedSize;  // the start folder's field
  struct Case {
    std::string what;
    std::size_t at;  // a byte of the record's data set to value, the checksum made again
    std::uint8_t value;
    bool keepChecksum;
    std::string problem;
  } cases[] = {
      {"a tag this stub does not know", 0, 9, false,
       "the launch record at offset " + std::to_string(stub.size()) + ": the field at byte 0 of its data: tag 9 is no "
       "setting this stub knows"},
      {"a start folder it cannot take", 6, 7, false,
       "the start folder: 1 bytes, the first 7; the stub takes one byte, 1 or 2"},
      {"the checksum", 6, 1, true, "its checksum is not the one a launch record has"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = sound;
    file[data + c.at] = c.value;
    if (!c.keepChecksum) {
      std::uint32_t sum = 0;
      for (std::size_t i = stub.size() + payload::kEntryHeaderSize; i < data + 7; ++i) sum += file[i];
      payload::WriteU32(file.data() + data + 7, ~sum);
    }
    packtest::WriteFileBytes(dir / "bad.exe", file);
    const packtest::CliResult verify = RunCli({"verify", "bad.exe"}, dir);
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.err.find(c.problem), std::string::npos) << verify.err;
    EXPECT_EQ(runpack::ReadDistributable(dir / "bad.exe").entries.size(), 2u) << "the entries are still walked";
  }
  // A payload that marks a program beside a system program.
  const Bytes record = runpack::EncodeLaunchRecord(Parse({.runSystem = "{system}\\cmd.exe"}));
  Bytes both = stub;
  both.insert(both.end(), record.begin(), record.end());
  const Bytes entries = Entries(true);
  both.insert(both.end(), entries.begin(), entries.end());
  packtest::WriteFileBytes(dir / "both.exe", both);
  const packtest::CliResult verify = RunCli({"verify", "both.exe"}, dir);
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.err.find("entry 1 is marked to run, but the launch record names the system program "
                            "{system}\\cmd.exe; the stub runs only one"),
            std::string::npos)
      << verify.err;
}

// The key is the same for the same inputs and changes with anything the stub
// would unpack differently: a byte, a time, an attribute, a name, the program
// to run, a launch setting; the compression and the mode aside, nothing else.
TEST_F(LaunchBuildTest, TheCacheKeyNamesExactlyWhatIsUnpacked) {
  packtest::WriteFileBytes(dir / "stub.exe", packtest::MakeLaunchStub(true));
  packtest::SetModified(dir / "in" / "bin" / "app.exe", 1623752431);
  packtest::SetModified(dir / "in" / "hello.js", 1623752431);
  const auto key = [this](std::vector<std::string> extra) {
    extra.insert(extra.begin(), "--cache");
    const packtest::CliResult r = Build(extra);
    EXPECT_EQ(r.status, 0) << r.err;
    const runpack::Distributable d = runpack::ReadDistributable(dir / "out.exe");
    EXPECT_TRUE(d.launch && d.launch->cache);
    EXPECT_TRUE(runpack::FindProblems(d, 1252).empty());
    return d.launch && d.launch->cache ? d.launch->cache->key : std::string();
  };
  const std::string first = key({"--run", "bin/app.exe"});
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(key({"--run", "bin/app.exe"}), first) << "a second build of the same inputs";
  EXPECT_NE(key({"--run", "bin/app.exe", "--cwd", "caller"}), first);
  EXPECT_NE(key({"--run", "hello.js"}), first);
  EXPECT_NE(key({"--run", "bin/app.exe", "--attributes", "hello.js=+R"}), first);
  EXPECT_NE(key({"--run", "bin/app.exe", "--exclude", "hello.js"}), first);
  packtest::WriteFileText(dir / "in" / "hello.js", "WScript.Echo('hellO')");
  packtest::SetModified(dir / "in" / "hello.js", 1623752431);
  const std::string changed = key({"--run", "bin/app.exe"});
  EXPECT_NE(changed, first) << "one byte changed";
  packtest::SetModified(dir / "in" / "hello.js", 1623752433);
  EXPECT_NE(key({"--run", "bin/app.exe"}), changed) << "the time changed";
  fs::rename(dir / "in" / "hello.js", dir / "in" / "hallo.js");
  EXPECT_NE(key({"--run", "bin/app.exe"}), changed) << "the name changed";
}

TEST_F(LaunchBuildTest, ListAndVerifyShowTheCache) {
  // The stub the runpack carries, which has resources to set.
  const packtest::CliResult r = RunCli({"build", "-q", "-o", "out.exe", "in", "--run", "bin/app.exe", "--cache=verify",
                                        "--version-info", "ProductName=Tool: Pro 2"},
                                       dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const runpack::Distributable d = runpack::ReadDistributable(dir / "out.exe");
  ASSERT_TRUE(d.launch && d.launch->cache);
  const std::string line = "Cache: verify, key " + d.launch->cache->key + ", folder Tool__Pro_2\n";
  EXPECT_NE(RunCli({"list", "out.exe"}, dir).out.find("\n" + line), std::string::npos);
  EXPECT_NE(RunCli({"verify", "out.exe"}, dir).out.find("out.exe: " + line), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(RunCli({"list", "--json", "out.exe"}, dir).out);
  EXPECT_EQ(doc["launch"]["cache"]["mode"], "verify");
  EXPECT_EQ(doc["launch"]["cache"]["key"], d.launch->cache->key);
  EXPECT_EQ(doc["launch"]["cache"]["folder"], "Tool__Pro_2");
  // Without a product name of its own, the folder is the output's name.
  packtest::WriteFileBytes(dir / "stub.exe", packtest::MakeLaunchStub(true));
  ASSERT_EQ(Build({"--run", "bin/app.exe", "--cache"}, "My Setup.exe").status, 0);
  EXPECT_EQ(runpack::ReadDistributable(dir / "My Setup.exe").launch->cache->app, "My_Setup");
  EXPECT_TRUE(nlohmann::json::parse(RunCli({"list", "--json", "My Setup.exe"}, dir).out)["launch"]["cache"]["mode"] == "on");
  // A stub that reads launch records but keeps no folders would refuse the build: refused here.
  packtest::WriteFileBytes(dir / "stub.exe", stub);
  const Bytes before = packtest::ReadFileBytes(dir / "out.exe");
  const packtest::CliResult old = Build({"--run", "bin/app.exe", "--cache"});
  EXPECT_EQ(old.status, 1);
  EXPECT_NE(old.err.find("this stub keeps no unpacked folders, so it cannot take --cache"), std::string::npos) << old.err;
  EXPECT_EQ(packtest::ReadFileBytes(dir / "out.exe"), before) << "the older output stays";
  const packtest::CliResult bad = Build({"--run", "bin/app.exe", "--cache=always"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--cache=always: give --cache, or --cache=verify"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(dir / "out.exe.tmp"));
}

TEST(CacheSetting, TheFolderNameIsOneSafeLevel) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello", "Hello"},       {"My App 2.0", "My_App_2.0"}, {"..", "_"},
      {".hidden", "_hidden"},   {"a\\..\\b", "a_.._b"},      {"", "app"},
      {"Trailing.", "Trailing"}, {std::string(80, 'x'), std::string(64, 'x')},
      {"\xD0\x9F", "__"},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(runpack::CacheAppName(name), folder) << name;
}

// What the stub refuses in the cache field, the packer's reader refuses too.
TEST(CacheSetting, ABadFieldIsRefused) {
  const std::string key(32, 'a');
  const auto field = [](std::string value) {
    Bytes data = {8, 0, 0, 0, 0, 0};
    payload::WriteU32(data.data() + 2, std::uint32_t(value.size()));
    data.insert(data.end(), value.begin(), value.end());
    return data;
  };
  EXPECT_EQ(runpack::DecodeLaunchData(field("\x01" + key + "App")).cache,
            (runpack::CacheSetting{payload::kCacheChecked, key, "App"}));
  const std::string bad[] = {
      "\x01" + key,                              // no folder
      "\x03" + key + "App",                      // a mode it does not know
      "\x00" + key + "App",
      "\x01" + std::string(31, 'a') + "AApp",    // an upper-case digit
      "\x01" + key + ".App",                     // a folder starting with a dot
      "\x01" + key + "A\\B",                   // two levels
      "\x01" + key + std::string(65, 'x'),       // too long
  };
  for (const std::string& value : bad) EXPECT_THROW(runpack::DecodeLaunchData(field(value)), runpack::Error) << value;
}

TEST(Sha256, GivesTheStandardsDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& [text, digest] : cases) {
    runpack::Sha256 hash;
    hash.Add(text.data(), text.size());
    EXPECT_EQ(runpack::HexDigest(hash.Finish()), digest) << text;
  }
  // A million 'a's, added in pieces that cross the blocks at every offset.
  runpack::Sha256 hash;
  const std::string piece(61, 'a');
  std::size_t added = 0;
  for (; added + piece.size() <= 1000000; added += piece.size()) hash.Add(piece.data(), piece.size());
  hash.Add(piece.data(), 1000000 - added);
  EXPECT_EQ(runpack::HexDigest(hash.Finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
