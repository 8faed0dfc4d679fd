// The packer as a release engineer meets it from a CI job and a terminal:
// reproducible bytes, exclusions, run targets Windows can start, names it can
// create, and messages that say what is wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <tuple>

#include "pack/host/host.h"
#include "pack/packer.h"
#include "pack/cli/progress_bar.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using packtest::Bytes;
using packtest::CliResult;
using packtest::RunCli;
using packtest::WriteFileBytes;
using packtest::WriteFileText;

class UsageTest : public packtest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    WriteFileBytes(dir / "stub.exe", packtest::MakeStub());
    WriteFileBytes(dir / "in" / "app.exe", packtest::MakeStub());
    WriteFileText(dir / "in" / "readme.txt", "hello");
  }
  CliResult Build(std::vector<std::string> extra, const std::vector<std::string>& settings = {}) {
    std::vector<std::string> args{"build", "-o", "out.exe", "--stub", "stub.exe"};
    args.insert(args.end(), extra.begin(), extra.end());
    return packtest::RunProgram(RUNPACK_EXE, args, dir, settings);
  }
  std::vector<std::string> Names(const fs::path& file) {
    std::vector<std::string> names;
    for (const runpack::StoredEntry& e : runpack::ReadDistributable(file).entries) names.push_back(e.name);
    return names;
  }
  packtest::ZoneGuard zone{"UTC0"};
};

TEST_F(UsageTest, WithSourceDateEpochTheBytesAreTheSameInEveryTimeZone) {
  for (const char* f : {"in/app.exe", "in/readme.txt"}) packtest::SetModified(dir / f, 1623752431);
  std::vector<Bytes> builds;
  for (const char* tz : {"UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0"}) {
    const CliResult r = Build({"--run", "app.exe", "in"}, {std::string("TZ=") + tz, "SOURCE_DATE_EPOCH=1700000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    builds.push_back(packtest::ReadFileBytes(dir / "out.exe"));
  }
  EXPECT_EQ(builds[1], builds[0]);
  EXPECT_EQ(builds[2], builds[0]);
  EXPECT_EQ(runpack::ReadDistributable(dir / "out.exe").entries[0].header.FileDateTime,
            runpack::ToDosDateTime(1623752431, {}, runpack::TimeZone::kUtc).value);

  // Local time, on request or without SOURCE_DATE_EPOCH, differs by zone; an
  // empty SOURCE_DATE_EPOCH counts as unset.
  const auto stored = [&](const std::vector<std::string>& extra, const std::vector<std::string>& settings) {
    std::vector<std::string> args{"--run", "app.exe", "in"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliResult r = Build(args, settings);
    EXPECT_EQ(r.status, 0) << r.err;
    return runpack::ReadDistributable(dir / "out.exe").entries[0].header.FileDateTime;
  };
  const std::uint32_t utc = runpack::ToDosDateTime(1623752431, {}, runpack::TimeZone::kUtc).value;
  EXPECT_NE(stored({"--time-zone", "local"}, {"TZ=JST-9", "SOURCE_DATE_EPOCH=1700000000"}), utc);
  EXPECT_NE(stored({}, {"TZ=JST-9", "SOURCE_DATE_EPOCH="}), utc);
  EXPECT_EQ(stored({"--time-zone=UTC"}, {"TZ=JST-9", "SOURCE_DATE_EPOCH="}), utc);
  EXPECT_EQ(Build({"--run", "app.exe", "--time-zone", "mars", "in"}).status, 2);
}

TEST_F(UsageTest, ExcludeLeavesOutFilesAndFoldersAndEmptyFoldersAreTold) {
  WriteFileText(dir / "in" / ".git" / "config", "x");
  WriteFileText(dir / "in" / "app.pdb", "x");
  WriteFileText(dir / "in" / "lib" / "x.pdb", "x");
  WriteFileText(dir / "in" / "lib" / "x.dll", "x");
  fs::create_directories(dir / "in" / "empty");
  WriteFileText(dir / "named.pdb", "x");  // named on the command line, excluded all the same
  const CliResult r = Build(
      {"--run", "app.exe", "--exclude", ".git", "--exclude=*.pdb", "--exclude", "lib\\*.pdb", "in", "named.pdb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Names(dir / "out.exe"), (std::vector<std::string>{"app.exe", "lib\\x.dll", "readme.txt"}));
  EXPECT_EQ(r.err,
            "runpack: warning: in/empty: empty folder left out (a distributable holds files, not folders)\n");
  EXPECT_EQ(Build({"--run", "app.exe", "--exclude", "", "in"}).status, 2);
}

struct RunTarget {
  const char* name;
  int status;
  const char* err;  // "" for none
};
class RunTargetTest : public UsageTest, public ::testing::WithParamInterface<RunTarget> {};

TEST_P(RunTargetTest, MustBeSomethingTheStubCanStartAndWaitFor) {
  const RunTarget& c = GetParam();
  if (std::string(c.name) != "app.exe") WriteFileText(dir / "in" / c.name, "@echo off");
  const CliResult r = Build({"--run", c.name, "in"});
  EXPECT_EQ(r.status, c.status) << r.err;
  if (*c.err == '\0') EXPECT_EQ(r.err, "");
  else EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  EXPECT_EQ(fs::exists(dir / "out.exe"), c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunTargetTest,
    ::testing::Values(RunTarget{"app.exe", 0, ""},
                      RunTarget{"setup.bat", 0, "is a batch file: cmd.exe runs it and expands '%'"},
                      RunTarget{"setup.CMD", 0, "is a batch file"},
                      RunTarget{"app.lnk", 1, "is a shortcut (.lnk): it starts something outside the folder"},
                      RunTarget{"site.url", 1, "is a shortcut (.url)"},
                      RunTarget{"notes.txt", 0, "\"notes.txt\", is no Windows program"},
                      RunTarget{"fake.exe", 0, "\"fake.exe\", is no Windows program"},
                      RunTarget{"x%V%.exe", 1, "\"x%V%.exe\", has '%' in its name: the shell expands %NAME%"},
                      RunTarget{"%APPDATA%/app.exe", 1, "has '%' in its name"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST_F(UsageTest, NamesWindowsCannotCreateAreErrorsAndLongOnesWarnings) {
  // This file system holds no name over 255 bytes, so the 255-unit rule is
  // seen here in verify, and in the rule itself.
  const std::string component(256, 'c'), fine(255, 'c');
  EXPECT_NE(runpack::CheckNameLength("a/" + component, 258).error.find("256 UTF-16 units long"), std::string::npos);
  EXPECT_EQ(runpack::CheckNameLength(std::string(60, 'a') + "/" + std::string(60, 'b'), 121).error, "");
  // Four bytes of UTF-8, two UTF-16 units: 130 of them are 260 units in 520 bytes.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_NE(runpack::CheckNameLength(wide, 520).error.find("260 UTF-16 units"), std::string::npos);
  // A stored byte the code page lacks is one unit, though messages show it as four characters.
  struct StoredCase {
    std::string name;
    int codePage;
    const char* error;  // a part of the error, or "" for none
  };
  // A UTF-8 name is measured in UTF-16 units, its whole length too: 120 CJK characters
  // are 360 bytes but 120 units, which every working folder leaves room for.
  std::string e256, cjk120, cjk241;
  for (int i = 0; i < 256; ++i) e256 += "\xC3\xA9";
  for (int i = 0; i < 120; ++i) cjk120 += "\xE6\x95\xB0";
  for (int i = 0; i < 241; ++i) cjk241 += i == 120 ? "\\" : "\xE6\x95\xB0";
  for (const StoredCase& c : {StoredCase{std::string(100, '\x81'), 1252, ""},
                              StoredCase{"a\\" + std::string(70, '\x01'), 1252, ""},
                              StoredCase{std::string(256, '\x81'), 1252, "256 UTF-16 units long"},
                              StoredCase{std::string(255, 'c') + "\xE9", 1252, "256 UTF-16 units long"},
                              StoredCase{e256, 65001, "256 UTF-16 units long"},
                              StoredCase{e256.substr(2), 65001, "the name is 255 UTF-16 units long; over 240"},
                              StoredCase{cjk120, 65001, ""},
                              StoredCase{cjk241, 65001, "the name is 241 UTF-16 units long; over 240"}}) {
    const std::string error = runpack::CheckStoredNameLength(c.name, c.codePage).error;
    if (*c.error == 0)
      EXPECT_EQ(error, "") << c.name.size() << " bytes in " << c.codePage;
    else
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  WriteFileText(dir / "in" / (std::string(120, 'd') + "/" + std::string(120, 'e')), "x");  // 241 bytes
  WriteFileText(dir / "in" / "bad?.txt", "x");
  WriteFileText(dir / "in" / "CON.txt", "x");
  const CliResult r = Build({"--run", "app.exe", "in"});
  EXPECT_EQ(r.status, 1);
  for (const char* part : {"the name is 241 bytes long; over 240 no working folder is short enough",
                           "bad?.txt", "CON.txt"})
    EXPECT_NE(r.err.find(part), std::string::npos) << part << " in\n" << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << "every bad name in one run:\n" << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.exe"));

  fs::remove_all(dir / "in");
  WriteFileBytes(dir / "in" / "app.exe", packtest::MakeStub());
  WriteFileText(dir / "in" / fine.substr(0, 200), "x");
  const CliResult warned = Build({"--run", "app.exe", "in"});
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_NE(warned.err.find("runpack: warning: in/" + fine.substr(0, 200) +
                            ": the name is 200 bytes long; over 195 it passes the 260 characters"),
            std::string::npos)
      << warned.err;

  packtest::WriteFileBytes(dir / "long.exe",
                           packtest::Pack({packtest::E(component, "x", true), packtest::E(std::string(241, 'f')),
                                           packtest::E(std::string(196, 'g'))}));
  const CliResult v = RunCli({"verify", "long.exe"}, dir);
  EXPECT_EQ(v.status, 1);
  for (const char* part : {"entry 1 at offset 1024", "at most 255", "entry 2 at offset", "over 240",
                           "runpack: warning: long.exe: entry 3", "over 195"})
    EXPECT_NE(v.err.find(part), std::string::npos) << part << " in\n" << v.err;
}

TEST_F(UsageTest, APlainProgramHoldsNoPayload) {
  Bytes program = packtest::MakeStub();
  for (int i = 0; i < 4000; ++i) program.push_back(std::uint8_t(i * 13 + 250));  // its own data after the image
  WriteFileBytes(dir / "plain.exe", program);
  WriteFileBytes(dir / "bare.exe", packtest::MakeStub());
  for (const char* file : {"plain.exe", "bare.exe"}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", file},
                                                 {"verify", file},
                                                 {"extract", file, "x"}}) {
      const CliResult r = RunCli(args, dir);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.err.rfind(std::string("runpack: error: ") + file + ": holds no runpack payload", 0), 0u) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(UsageTest, AStubWithBytesAfterItsImageSaysWhatTheyAre) {
  Bytes packed = packtest::Pack({packtest::E("a.exe", "x", true)});
  WriteFileBytes(dir / "packed.exe", packed);

  // A symbol table: the COFF header's pointer at signature + 12.
  Bytes symbols = packtest::MakeStub();
  const std::uint32_t end = std::uint32_t(symbols.size());
  for (int i = 0; i < 4; ++i) symbols[0x80 + 12 + i] = std::uint8_t(end >> (8 * i));
  symbols.resize(symbols.size() + 100, 0xEE);
  WriteFileBytes(dir / "symbols.exe", symbols);

  // A signature: the certificate table, the fifth data directory of a PE32
  // optional header (which starts at signature + 24, directories at + 96).
  Bytes signature = packtest::MakeStub();
  signature[0x80 + 24] = 0x0B, signature[0x80 + 25] = 0x01;
  const std::size_t certificates = 0x80 + 24 + 96 + 4 * 8;
  for (int i = 0; i < 4; ++i) signature[certificates + i] = std::uint8_t(end >> (8 * i));
  signature[certificates + 4] = 0x40;
  signature.resize(signature.size() + 0x40, 0xEE);
  WriteFileBytes(dir / "signed.exe", signature);

  for (const auto& [stub, why] : std::vector<std::pair<std::string, std::string>>{
           {"packed.exe", "a runpack payload: it is a packed distributable, not a bare stub"},
           {"symbols.exe", "a COFF symbol table (at offset 1024), which the linker leaves unless told to strip it"},
           {"signed.exe", "a signature (its certificate table at offset 1024): sign the distributable after packing"}}) {
    const CliResult r = packtest::RunProgram(RUNPACK_EXE, {"build", "-o", "out.exe", "--stub", stub, "--run", "app.exe", "in"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(stub + ": has "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << why << " in\n" << r.err;
  }
}

TEST_F(UsageTest, TheNameRuleSaysWhichRuleANameBreaks) {
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"a\x01" "b", "contains the control character 0x01"},
           {"a:b", "contains a colon"},
           {"dir\\", "ends with a backslash or slash, so it names a folder"},
           {"a\\\\b", "has an empty level"},
           {"a\\..\\b", "has a \"..\" level"},
           {"a\\ . \\b", "made only of dots and spaces"},
           {"\\a", "starts with a backslash or slash"}}) {
    WriteFileBytes(dir / "f.exe", packtest::Pack({packtest::E(name, "x", true)}));
    const CliResult r = RunCli({"verify", "f.exe"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(why), std::string::npos) << packtest::Escaped(name) << ": " << r.err;
    EXPECT_EQ(r.err.find("\x01"), std::string::npos) << "escaped";
  }
}

TEST_F(UsageTest, PathsInMessagesShowControlBytesEscaped) {
  // U+009B too, which a terminal may take for ESC [.
  for (const auto& [path, shown, raw] : {std::tuple{"in\x1b[31mred", "in\\x1B[31mred", "\x1b"},
                                         {"in\xC2\x9B" "31mred", "in\\xC2\\x9B31mred", "\xC2\x9B"}}) {
    const CliResult missing = Build({"--run", "app.exe", path});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(std::string("runpack: error: ") + shown + ": cannot read"), std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.err.find(raw), std::string::npos);
  }
  const CliResult empty = RunCli({"extract", "x.exe", ""}, dir);
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("the folder to extract into is named \"\""), std::string::npos) << empty.err;
  EXPECT_EQ(empty.err.find("filesystem error"), std::string::npos) << empty.err;
}

TEST_F(UsageTest, ListJsonOfADamagedFileStillPrintsADocument) {
  ASSERT_EQ(Build({"--run", "app.exe", "in"}).status, 0);
  Bytes bytes = packtest::ReadFileBytes(dir / "out.exe");
  bytes.resize(bytes.size() - 5);
  WriteFileBytes(dir / "cut.exe", bytes);
  const CliResult r = RunCli({"list", "--json", "cut.exe"}, dir);
  EXPECT_EQ(r.status, 1);
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["entries"].size(), 2u) << "what could be read";
  ASSERT_EQ(doc["problems"].size(), 1u);
  EXPECT_NE(doc["problems"][0].get<std::string>().find("entry 3 at offset"), std::string::npos) << r.out;
  EXPECT_FALSE(doc.contains("terminatorOffset"));
  EXPECT_NE(r.err.find("runpack: error: cut.exe: entry 3"), std::string::npos) << r.err;

  bytes = packtest::ReadFileBytes(dir / "out.exe");
  bytes[1024 + 17 + 7 + 1] ^= 1;  // a data byte of app.exe
  WriteFileBytes(dir / "flipped.exe", bytes);
  const CliResult f = RunCli({"list", "--json", "flipped.exe"}, dir);
  EXPECT_EQ(f.status, 1);
  const nlohmann::json flipped = nlohmann::json::parse(f.out);
  EXPECT_EQ(flipped["entries"][0]["checksumOk"], false);
  ASSERT_EQ(flipped["problems"].size(), 1u);
  EXPECT_NE(flipped["problems"][0].get<std::string>().find("checksum mismatch"), std::string::npos);
}

TEST_F(UsageTest, ExtractFoldsLetterCaseAsWindowsDoes) {
  // Beyond ASCII too: \xC9 and \xE9 are É and é in code page 1252.
  WriteFileBytes(dir / "case.exe", packtest::Pack({packtest::E("Dir\\A.txt", "first", true),
                                                   packtest::E("dir\\a.TXT", "second"),
                                                   packtest::E("DIR\\b.txt", "other"),
                                                   packtest::E("\xC9t\xE9\\x", "accented"),
                                                   packtest::E("\xE9T\xC9\\X", "folded")}));
  const CliResult r = RunCli({"extract", "case.exe", "out"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the later one replaces the earlier"), std::string::npos) << r.err;
  EXPECT_EQ(packtest::Snapshot(dir / "out"),
            (std::vector<std::string>{"Dir d", "Dir/A.txt f:second", "Dir/b.txt f:other", "\xC3\x89t\xC3\xA9 d",
                                      "\xC3\x89t\xC3\xA9/x f:folded"}));
}

TEST_F(UsageTest, TheStagingFolderIsPrivateUntilComplete) {
  ASSERT_EQ(Build({"--run", "app.exe", "in"}).status, 0);
  const mode_t mask = umask(022);
  runpack::ExtractOptions o;
  o.file = dir / "out.exe";
  o.folder = dir / "x";
  std::vector<unsigned> modes;
  o.progress = [&](const runpack::BuildProgress&) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".x.runpack-", 0) == 0) {
        struct stat st;
        stat(e.path().c_str(), &st);
        modes.push_back(st.st_mode & 0777);
      }
  };
  runpack::ExtractDistributable(o);
  umask(mask);
  ASSERT_FALSE(modes.empty());
  for (const unsigned mode : modes) EXPECT_EQ(mode, 0700u);
  struct stat st;
  ASSERT_EQ(stat((dir / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "then what a new folder gets";
}

TEST(ProgressWidth, TheLineFitsTheTerminalAndShortensItsParts) {
  const runpack::BuildProgress p{100u << 20, 400u << 20, 12, 40};
  for (std::size_t width = 1; width <= 100; ++width) {
    const std::string line = runpack::ProgressBar::Line(p, 4.0, width);
    EXPECT_LE(line.size(), width);
    if (width >= 4) {
      EXPECT_EQ(line.substr(0, 4), " 25%") << width;
    }
  }
  EXPECT_EQ(runpack::ProgressBar::Line(p, 4.0, 39), " 25% [###.........] 100.0 MiB/400.0 MiB");
  EXPECT_EQ(runpack::ProgressBar::Line(p, 4.0, 24), " 25% 100.0 MiB/400.0 MiB");
  EXPECT_EQ(runpack::ProgressBar::Line(p, 4.0, 20), " 25%");

  // On a 40-column terminal every redraw stays on its line.
  runpack::ProgressBar bar(runpack::ProgressBar::Clock::time_point{}, 40);
  runpack::ProgressBar::Clock::time_point t{};
  for (int i = 0; i < 20; ++i) {
    t += std::chrono::seconds(1);
    const std::string out = bar.Update({std::uint64_t(i) << 20, 20u << 20, std::size_t(i), 20}, t);
    EXPECT_LE(out.size(), 40u) << out;
    EXPECT_EQ(out.find('\n'), std::string::npos);
  }
  bar.SetColumns(20);  // narrower: the erasing blanks keep within it too
  t += std::chrono::seconds(1);
  EXPECT_LE(bar.Update({10u << 20, 20u << 20, 10, 20}, t).size(), 20u);
  EXPECT_LE(bar.Clear().size(), 21u);
}

TEST(ProgressWidth, AResizeIsNoticedOnce) {
  runpack::host::TerminalResized();
  EXPECT_FALSE(runpack::host::TerminalResized());
  raise(SIGWINCH);
  EXPECT_TRUE(runpack::host::TerminalResized());
  EXPECT_FALSE(runpack::host::TerminalResized());
}

}  // namespace
