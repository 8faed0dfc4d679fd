// Building distributables from real files and reading them back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "pack/host/host.h"
#include "pack/packer.h"
#include "pack/image/pe_image.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using packtest::Bytes;
using packtest::ReadFileBytes;
using packtest::WriteFileBytes;
using packtest::WriteFileText;

constexpr std::int64_t kJune2021 = 1623752431;  // 2021-06-15 10:20:31 UTC
constexpr std::uint32_t kJune2021Dos = 0x52CF528F;

class BuildTest : public packtest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    stubPath = dir / "stub.exe";
    stub = packtest::MakeStub();
    WriteFileBytes(stubPath, stub);
    outDir = dir / "out";
    fs::create_directory(outDir);
    output = outDir / "app.exe";
  }

  runpack::BuildOptions Options(std::vector<runpack::BuildInput> inputs, std::string run) {
    runpack::BuildOptions o;
    o.output = output;
    o.run = std::move(run);
    o.inputs = std::move(inputs);
    o.stub = stubPath;
    o.warn = [this](const std::string& w) { warnings.push_back(w); };
    return o;
  }

  // The build fails with a message holding `because`, and leaves the output
  // folder as it was.
  void ExpectRefused(const runpack::BuildOptions& o, const std::string& because) {
    const std::vector<std::string> before = packtest::FolderContents(outDir);
    try {
      runpack::BuildDistributable(o);
      ADD_FAILURE() << "built, but should fail with \"" << because << "\"";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find(because), std::string::npos) << e.what();
    }
    EXPECT_EQ(packtest::FolderContents(outDir), before) << "output folder changed";
  }

  // A folder with the usual shape of a program: a subfolder, an empty file,
  // a read-only file, an empty folder, and names whose byte order differs
  // from their order ignoring case.
  fs::path MakeProgramFolder() {
    const fs::path app = dir / "app";
    WriteFileBytes(app / "bin" / "App.exe", packtest::MakeStub(3000 - 0x200));
    WriteFileText(app / "readme.txt", "hello\r\n");
    WriteFileText(app / "Zeta.txt", "z");
    WriteFileBytes(app / "data" / "empty.dat", {});
    WriteFileText(app / "ro.txt", "read only");
    fs::permissions(app / "ro.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(app / "nothing" / "inside");
    for (const char* f : {"bin/App.exe", "readme.txt", "Zeta.txt", "data/empty.dat", "ro.txt"})
      packtest::SetModified(app / f, kJune2021, 900000000);
    return app;
  }

  packtest::ZoneGuard zone{"UTC0"};
  fs::path stubPath, outDir, output;
  Bytes stub;
  std::vector<std::string> warnings;
};

TEST_F(BuildTest, RoundTripKeepsNamesBytesTimesAttributesAndRunFlag) {
  const fs::path app = MakeProgramFolder();
  WriteFileText(dir / "other" / "extra.cfg", "x=1");
  packtest::SetModified(dir / "other" / "extra.cfg", kJune2021 + 86400 * 366);
  const runpack::Plan plan = runpack::BuildDistributable(Options({app, dir / "other" / "extra.cfg"}, "BIN/app.EXE"));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          (app / "nothing" / "inside").string() +
                              ": empty folder left out (a distributable holds files, not folders)",
                          (app / "nothing").string() + ": empty folder left out (a distributable holds files, not folders)",
                      }));

  const Bytes file = ReadFileBytes(output);
  EXPECT_EQ(file.size(), plan.outputBytes);
  ASSERT_GE(file.size(), stub.size() + 17);
  EXPECT_TRUE(std::equal(stub.begin(), stub.end(), file.begin())) << "the stub comes first, unchanged";
  EXPECT_EQ(Bytes(file.end() - 17, file.end()), Bytes(17, 0)) << "the terminator ends the file";
  EXPECT_EQ(fs::status(output).permissions() & fs::perms::all, fs::perms(0755));

  const runpack::Distributable d = runpack::ReadDistributable(output);
  EXPECT_EQ(d.payloadStart, stub.size());
  EXPECT_EQ(d.bytesAfterTerminator, 0u);
  EXPECT_TRUE(runpack::FindProblems(d, 1252).empty());

  struct Expected {
    std::string name;
    fs::path source;
    std::uint32_t attributes;
    bool run;
  };
  const std::vector<Expected> expected = {
      {"Zeta.txt", app / "Zeta.txt", 0x20, false},  // 'Z' sorts before 'b' in byte order
      {"bin\\App.exe", app / "bin" / "App.exe", 0x20, true},
      {"data\\empty.dat", app / "data" / "empty.dat", 0x20, false},
      {"extra.cfg", dir / "other" / "extra.cfg", 0x20, false},
      {"readme.txt", app / "readme.txt", 0x20, false},
      {"ro.txt", app / "ro.txt", 0x21, false},
  };
  ASSERT_EQ(d.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const runpack::StoredEntry& e = d.entries[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(e.name, expected[i].name);
    const Bytes data(file.begin() + std::ptrdiff_t(e.dataOffset),
                     file.begin() + std::ptrdiff_t(e.dataOffset + std::uint64_t(e.header.DataSize)));
    EXPECT_EQ(data, ReadFileBytes(expected[i].source));
    EXPECT_EQ(e.header.FileAttributes, expected[i].attributes);
    EXPECT_EQ(e.header.RunFlag, expected[i].run ? 1 : 0);
    EXPECT_EQ(e.storedChecksum, e.computedChecksum);
    EXPECT_EQ(e.header.FileDateTime, expected[i].name == "extra.cfg" ? 0x54D0528Fu : kJune2021Dos);
  }
}

TEST_F(BuildTest, SameInputsGiveIdenticalBytesWhateverTheirOrder) {
  const fs::path app = MakeProgramFolder();
  WriteFileText(dir / "extra.cfg", "x=1");
  packtest::SetModified(dir / "extra.cfg", kJune2021);
  runpack::BuildDistributable(Options({app, dir / "extra.cfg"}, "bin/App.exe"));
  const Bytes first = ReadFileBytes(output);
  runpack::BuildDistributable(Options({dir / "extra.cfg", app}, "bin\\App.exe"));
  EXPECT_EQ(ReadFileBytes(output), first);
}

// The order is that of the stored names, whose separator is '\\' (0x5C): it
// sorts after '0' (0x30), where the host's '/' (0x2F) would sort before it.
TEST_F(BuildTest, EntriesComeInTheOrderOfTheirStoredNames) {
  WriteFileText(dir / "in" / "a" / "x", "in a folder");
  WriteFileText(dir / "in" / "a0", "beside it");
  WriteFileText(dir / "in" / "a-", "before both");
  runpack::BuildDistributable(Options({dir / "in"}, "a0"));
  std::vector<std::string> names;
  for (const runpack::StoredEntry& e : runpack::ReadDistributable(output).entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-", "a0", "a\\x"}));
}

// SOURCE=DEST: a folder's contents under DEST, a file as DEST, or by its own
// name under a DEST that ends with a separator; either separator, at any depth.
TEST_F(BuildTest, ADestinationPlacesAFileOrAFoldersContentsUnderItsStoredPath) {
  WriteFileText(dir / "assets" / "a.txt", "a");
  WriteFileText(dir / "assets" / "sub" / "b.txt", "b");
  WriteFileText(dir / "app.exe", "x");
  WriteFileText(dir / "notes.txt", "n");
  const fs::path assets = dir / "assets", notes = dir / "notes.txt";
  struct Case {
    std::vector<runpack::BuildInput> inputs;
    std::vector<std::string> names;
  };
  for (const Case& c : std::vector<Case>{
           {{{assets, "data\\"}}, {"data\\a.txt", "data\\sub\\b.txt"}},
           {{{assets, "data"}}, {"data\\a.txt", "data\\sub\\b.txt"}},
           {{{assets, "x/y\\z/"}}, {"x\\y\\z\\a.txt", "x\\y\\z\\sub\\b.txt"}},
           {{{notes, "doc/"}}, {"doc\\notes.txt"}},
           {{{notes, "doc\\Read Me.txt"}}, {"doc\\Read Me.txt"}},
           {{{notes, "README"}}, {"README"}},
           {{notes, {notes, "doc/"}, {assets, "doc"}}, {"doc\\a.txt", "doc\\notes.txt", "doc\\sub\\b.txt", "notes.txt"}},
       }) {
    std::vector<runpack::BuildInput> inputs = c.inputs;
    inputs.push_back(dir / "app.exe");
    SCOPED_TRACE(c.names[0]);
    runpack::BuildDistributable(Options(inputs, "app.exe"));
    std::vector<std::string> names;
    for (const runpack::StoredEntry& e : runpack::ReadDistributable(output).entries)
      if (e.name != "app.exe") names.push_back(e.name);
    EXPECT_EQ(names, c.names);
  }
  // --exclude sees the packed names, DEST and all; a DEST folder that matches takes the input along.
  runpack::BuildOptions o = Options({{assets, "data/"}, {notes, "data/doc/"}, dir / "app.exe"}, "app.exe");
  o.exclude = {"data/sub"};
  runpack::BuildDistributable(o);
  EXPECT_EQ(runpack::ReadDistributable(output).entries.size(), 3u);
  o.exclude = {"DATA"};
  runpack::BuildDistributable(o);
  EXPECT_EQ(runpack::ReadDistributable(output).entries.size(), 1u);
}

// A DEST breaks the same name rules as any stored name; every bad one is told
// in one run, naming the argument.
TEST_F(BuildTest, ADestinationWindowsCannotHoldIsRefusedNamingTheArgument) {
  WriteFileText(dir / "in" / "a.txt", "a");
  WriteFileText(dir / "app.exe", "x");
  const fs::path in = dir / "in";
  struct Case {
    const char* dest;
    const char* because;
  };
  const std::vector<Case> cases{{"../up", "\"..\" is made only of dots and spaces"},
                                {"/abs", "starts with a slash"},
                                {"\\abs", "starts with a slash"},
                                {"a//b", "has an empty folder name"},
                                {"", "no stored path after '='"},
                                {"CON\\", "device name"},
                                {"c:/x", "contains ':'"},
                                {"tail./", "ends with a dot"}};
  std::vector<runpack::BuildInput> inputs{dir / "app.exe"};
  for (const Case& c : cases) inputs.push_back({in, c.dest});
  ExpectRefused(Options(inputs, "app.exe"), in.string() + "=../up: the stored path: name \"../up\"");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    ExpectRefused(Options(inputs, "app.exe"), in.string() + "=" + c.dest + ": ");
    ExpectRefused(Options(inputs, "app.exe"), c.because);
  }
}

// How the command line reads an INPUT: an existing path as it is, even with
// an '='; else SOURCE=DEST, at the last '=' that leaves an existing SOURCE.
TEST_F(BuildTest, AnInputArgumentIsAnExistingPathOrSourceEqualsDest) {
  WriteFileText(dir / "k=v.txt", "1");
  WriteFileText(dir / "assets" / "a.txt", "2");
  const std::string d = dir.string() + "/";
  struct Case {
    std::string argument;
    std::string source;
    std::optional<std::string> dest;
  };
  for (const Case& c : std::vector<Case>{{d + "k=v.txt", d + "k=v.txt", std::nullopt},
                                         {d + "k=v.txt=doc/", d + "k=v.txt", "doc/"},
                                         {d + "assets=data\\", d + "assets", "data\\"},
                                         {d + "assets/=a=b/", d + "assets/", "a=b/"},
                                         {d + "assets=", d + "assets", ""},
                                         {d + "missing", d + "missing", std::nullopt}}) {
    SCOPED_TRACE(c.argument);
    const runpack::BuildInput input = runpack::ParseInput(c.argument);
    EXPECT_EQ(input.source, fs::path(c.source));
    EXPECT_EQ(input.destination, c.dest);
  }
  for (const std::string& argument : {d + "nope=x", d + "k=x=y", std::string("=x")}) {
    SCOPED_TRACE(argument);
    try {
      runpack::ParseInput(argument);
      ADD_FAILURE() << "parsed";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find(argument + ": no such file or folder, and \""), std::string::npos)
          << e.what();
    }
  }
}

TEST_F(BuildTest, LargeFilesStreamAcrossBufferBoundaries) {
  // Sizes around the 1 MiB copy buffer, with small records between them so
  // that the buffer boundary falls inside headers, names and data.
  Bytes big((1u << 20) * 2 + 12345);
  std::uint32_t x = 1;
  for (auto& b : big) b = std::uint8_t((x = x * 1103515245 + 12345) >> 24);
  WriteFileBytes(dir / "in" / "a.bin", big);
  WriteFileText(dir / "in" / "b.txt", "small");
  WriteFileBytes(dir / "in" / "c.bin", Bytes(big.begin(), big.begin() + (1u << 20) - 30));
  WriteFileBytes(dir / "in" / "d.bin", Bytes(16843010, 0xFF));  // its ByteSum wraps past 2^32
  for (const char* name : {"a.bin", "b.txt", "c.bin", "d.bin"}) packtest::SetModified(dir / "in" / name, kJune2021);
  runpack::BuildDistributable(Options({dir / "in"}, "b.txt"));

  std::vector<runpack::Entry> entries;
  for (const char* name : {"a.bin", "b.txt", "c.bin", "d.bin"}) {
    runpack::Entry e;
    e.name = name;
    e.data = ReadFileBytes(dir / "in" / name);
    e.fileDateTime = kJune2021Dos;
    e.run = e.name == "b.txt";
    entries.push_back(std::move(e));
  }
  const Bytes file = ReadFileBytes(output);
  const Bytes payloadPart(file.begin() + std::ptrdiff_t(stub.size()), file.end());
  EXPECT_TRUE(payloadPart == runpack::EncodePayload(entries)) << "streamed output differs from the plain encoding";
}

TEST_F(BuildTest, GbkNamesKeepTheirTrailBackslashByte) {
  WriteFileText(dir / "in" / "\xE4\xB9\x97" / "\xE4\xB8\x80.exe", "program");
  runpack::BuildOptions o = Options({dir / "in"}, "\xE4\xB9\x97\\\xE4\xB8\x80.EXE");
  o.codePage = 936;
  runpack::BuildDistributable(o);
  const runpack::Distributable d = runpack::ReadDistributable(output);
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].name, "\x81\x5C\\\xD2\xBB.exe");
  EXPECT_EQ(d.entries[0].header.RunFlag, 1);
  EXPECT_TRUE(runpack::FindProblems(d, 936).empty());
}

TEST_F(BuildTest, SymbolicLinksToFilesAndFoldersAreFollowed) {
  WriteFileText(dir / "real" / "lib.dll", "library");
  WriteFileText(dir / "in" / "app.exe", "program");
  fs::create_symlink(dir / "real" / "lib.dll", dir / "in" / "linked.dll");
  fs::create_directory_symlink(dir / "real", dir / "in" / "libs");
  runpack::BuildDistributable(Options({dir / "in"}, "app.exe"));
  const runpack::Distributable d = runpack::ReadDistributable(output);
  std::vector<std::string> names;
  for (const auto& e : d.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"app.exe", "libs\\lib.dll", "linked.dll"}));
  EXPECT_EQ(d.entries[2].header.DataSize, 7);
}

TEST_F(BuildTest, TimesOutsideDosYearsAreClampedWithAWarning) {
  WriteFileText(dir / "in" / "old.txt", "old");
  WriteFileText(dir / "in" / "new.txt", "new");
  packtest::SetModified(dir / "in" / "old.txt", 0);
  packtest::SetModified(dir / "in" / "new.txt", 4354819200);  // 2108
  WriteFileBytes(dir / "run" / "app.exe", stub);
  packtest::SetModified(dir / "run" / "app.exe", kJune2021);
  runpack::BuildDistributable(Options({dir / "in", dir / "run" / "app.exe"}, "app.exe"));
  const runpack::Distributable d = runpack::ReadDistributable(output);
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[1].header.FileDateTime, runpack::kLatestDosDateTime);    // new.txt
  EXPECT_EQ(d.entries[2].header.FileDateTime, runpack::kEarliestDosDateTime);  // old.txt
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("new.txt"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("2107-12-31 23:59:58"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("old.txt"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[1].find("1980-01-01 00:00:00"), std::string::npos) << warnings[1];
}

TEST_F(BuildTest, SourceDateEpochCapsLaterTimes) {
  WriteFileText(dir / "in" / "a.txt", "a");
  WriteFileText(dir / "in" / "b.txt", "b");
  packtest::SetModified(dir / "in" / "a.txt", kJune2021 - 1000);
  packtest::SetModified(dir / "in" / "b.txt", kJune2021 + 1000000);
  setenv("SOURCE_DATE_EPOCH", std::to_string(kJune2021).c_str(), 1);  // the zone guard clears it again
  runpack::BuildDistributable(Options({dir / "in"}, "a.txt"));
  const runpack::Distributable d = runpack::ReadDistributable(output);
  EXPECT_EQ(d.entries[0].header.FileDateTime, runpack::ToDosDateTime(kJune2021 - 1000).value);
  EXPECT_EQ(d.entries[1].header.FileDateTime, kJune2021Dos);
}

TEST_F(BuildTest, ReplacesAnExistingOutput) {
  WriteFileText(dir / "in" / "a.txt", "a");
  WriteFileText(output, "an older build");
  runpack::BuildDistributable(Options({dir / "in"}, "a.txt"));
  EXPECT_EQ(runpack::ReadDistributable(output).entries.size(), 1u);
  EXPECT_EQ(packtest::FolderContents(outDir), std::vector<std::string>{"app.exe"});
}

// ---------------------------------------------------------------------------
// Refusals: each one names the problem and leaves nothing behind.

TEST_F(BuildTest, RunNamingNoEntryIsRefused) {
  WriteFileText(dir / "in" / "app.exe", "x");
  ExpectRefused(Options({dir / "in"}, "other.exe"), "\"other.exe\", is not among the packed files");
  ExpectRefused(Options({dir / "in"}, "in/app.exe"), "not among");  // names are relative to the folder
  ExpectRefused(Options({dir / "in"}, "app.exe/"), "not among");
}

// Names all ASCII are stored as every ANSI code page stores them, with no launch record:
// today's payload, byte for byte, for any stub. Any other name makes them all UTF-8,
// with the names mark, for a stub that reads it, unless --codepage keeps the ANSI form
// (and its refusals). What Windows cannot hold, or takes for one name, is refused.
TEST_F(BuildTest, TheNamesDecideTheFormTheyAreStoredIn) {
  const Bytes plainStub = packtest::MakeStub(), utf8Stub = packtest::MakeUtf8NamesStub();
  struct Case {
    const char* what;
    std::vector<std::string> files;  // the first is the program
    std::optional<int> codePage;
    const Bytes& stub;
    std::string refused;              // a part of the message; empty: built
    bool mark = false;
    std::vector<std::string> stored;  // sorted
  } cases[] = {
      {"ASCII only", {"bin/app.exe", "readme.txt"}, {}, plainStub, "", false, {"bin\\app.exe", "readme.txt"}},
      {"ASCII only, with a stub that reads UTF-8 names", {"app.exe"}, {}, utf8Stub, "", false, {"app.exe"}},
      {"Latin", {"Caf\xC3\xA9.exe", "Donn\xC3\xA9" "es/na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt"}, {}, utf8Stub, "", true,
       {"Caf\xC3\xA9.exe", "Donn\xC3\xA9" "es\\na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt"}},
      {"Cyrillic beside ASCII", {"app.exe", "\xD0\x94\xD0\xBE\xD0\xBC/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt"}, {}, utf8Stub,
       "", true, {"app.exe", "\xD0\x94\xD0\xBE\xD0\xBC\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt"}},
      {"CJK", {"\xE6\x95\xB0\xE6\x8D\xAE/\xE6\x96\x87\xE4\xBB\xB6.exe"}, {}, utf8Stub, "", true,
       {"\xE6\x95\xB0\xE6\x8D\xAE\\\xE6\x96\x87\xE4\xBB\xB6.exe"}},
      {"an emoji", {"run.exe", "\xF0\x9F\x98\x80.txt"}, {}, utf8Stub, "", true, {"run.exe", "\xF0\x9F\x98\x80.txt"}},
      {"a decomposed accent, kept as it is", {"cafe\xCC\x81.exe"}, {}, utf8Stub, "", true, {"cafe\xCC\x81.exe"}},
      {"a sharp s beside SS", {"a.exe", "stra\xC3\x9F" "e", "STRASSE"}, {}, utf8Stub, "", true,
       {"STRASSE", "a.exe", "stra\xC3\x9F" "e"}},
      {"Latin in 1252", {"Caf\xC3\xA9.exe"}, 1252, plainStub, "", false, {"Caf\xE9.exe"}},
      {"Cyrillic in 1251", {"\xD0\x94.exe"}, 1251, plainStub, "", false, {"\xC4.exe"}},
      {"Cyrillic in 1252", {"a.exe", "\xD0\x94.txt"}, 1252, utf8Stub, "has no form in code page 1252"},
      {"a stub that reads no UTF-8 names", {"Caf\xC3\xA9.exe"}, {}, plainStub,
       "stub.exe: this stub reads no UTF-8 names, so it cannot take names outside ASCII; give --codepage N"},
      {"a Linux name that is no UTF-8", {"a.exe", "caf\xE9.txt"}, {}, utf8Stub,
       "caf\xE9.txt: name \"caf\\xE9.txt\": is not valid UTF-8"},
      {"E acute in both cases", {"a.exe", "\xC3\x89.txt", "\xC3\xA9.txt"}, {}, utf8Stub,
       "\"\xC3\x89.txt\" and \"\xC3\xA9.txt\" differ only in letter case"},
      {"Cyrillic folders in both cases", {"a.exe", "\xD0\x94/1.txt", "\xD0\xB4/1.txt"}, {}, utf8Stub,
       "differ only in letter case"},
      {"a device name with a superscript digit", {"a.exe", "COM\xC2\xB9.txt"}, {}, utf8Stub, "reserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "in");
    for (const std::string& f : c.files) WriteFileText(dir / "in" / f, f);
    WriteFileBytes(stubPath, c.stub);
    runpack::BuildOptions o = Options({dir / "in"}, c.files[0]);
    o.codePage = c.codePage;
    if (!c.refused.empty()) {
      ExpectRefused(o, c.refused);
      continue;
    }
    runpack::BuildDistributable(o);
    const Bytes built = ReadFileBytes(output);
    const runpack::Distributable d = runpack::ReadDistributable(output);
    EXPECT_EQ(d.launch.has_value(), c.mark);
    if (c.mark) EXPECT_TRUE(d.launch->utf8Names);
    std::vector<std::string> stored;
    std::vector<runpack::Entry> entries;
    for (const runpack::StoredEntry& e : d.entries) {
      stored.push_back(e.name);
      entries.push_back({e.name, Bytes(built.begin() + std::ptrdiff_t(e.dataOffset),
                                       built.begin() + std::ptrdiff_t(e.dataOffset + e.size)),
                         e.header.FileDateTime, e.header.FileAttributes, e.header.RunFlag != 0});
    }
    EXPECT_EQ(stored, c.stored);
    EXPECT_TRUE(runpack::FindProblems(d, 1252).empty());
    if (c.mark || c.codePage) continue;
    // The payload the entries have always had, and the same for every code page.
    const Bytes payload = runpack::EncodePayload(entries);
    EXPECT_EQ(Bytes(built.begin() + std::ptrdiff_t(d.payloadStart), built.end()), payload);
    o.codePage = 936;
    runpack::BuildDistributable(o);
    EXPECT_EQ(ReadFileBytes(output), built);
  }
}

// In the ANSI form --codepage keeps.
TEST_F(BuildTest, NamesWindowsCannotHoldAreRefusedNamingTheFile) {
  struct Case {
    const char* file;
    const char* because;
  };
  for (const Case c : {Case{"sub/CON.txt", "reserved"}, Case{"trail.", "ends with a dot"},
                       Case{"a\\b", "backslash"}, Case{"x:y", "':'"}, Case{"\xE6\x9C\x88", "U+6708"}}) {
    SCOPED_TRACE(c.file);
    fs::remove_all(dir / "in");
    WriteFileText(dir / "in" / "app.exe", "x");
    WriteFileText(dir / "in" / c.file, "x");
    runpack::BuildOptions o = Options({dir / "in"}, "app.exe");
    o.codePage = 1252;
    ExpectRefused(o, c.because);
    ExpectRefused(o, (dir / "in" / c.file).string());
  }
}

// By Windows' capitals in the code page, not by ASCII alone; a sharp s is no
// double s there.
TEST_F(BuildTest, NamesDifferingOnlyInCaseAreRefused) {
  struct Case {
    const char* first;
    const char* second;
    int codePage;
    bool refused;
  };
  for (const Case c : {Case{"Readme.txt", "README.TXT", 1252, true},
                       Case{"\xC3\x89t\xC3\xA9.txt", "\xC3\xA9T\xC3\x89.txt", 1252, true},  // Été, éTÉ
                       Case{"\xD0\x94\xD0\xB0.txt", "\xD0\xB4\xD0\x90.txt", 1251, true},    // Да, дА
                       Case{"stra\xC3\x9F" "e.txt", "STRASSE.txt", 1252, false}}) {
    SCOPED_TRACE(c.first);
    fs::remove_all(dir / "in");
    WriteFileText(dir / "in" / c.first, "1");
    WriteFileText(dir / "in" / c.second, "2");
    runpack::BuildOptions o = Options({dir / "in"}, c.first);
    o.codePage = c.codePage;
    if (c.refused) ExpectRefused(o, "differ only in letter case");
    else EXPECT_EQ(runpack::BuildDistributable(o).entries.size(), 2u);
  }
}

TEST_F(BuildTest, FoldersDifferingOnlyInCaseAreOneFolderToWindows) {
  WriteFileText(dir / "in" / "Lib" / "a.dll", "1");
  WriteFileText(dir / "in" / "lib" / "b.dll", "2");
  runpack::BuildDistributable(Options({dir / "in"}, "Lib/a.dll"));  // two files in one folder: fine
  WriteFileText(dir / "in" / "LIB" / "A.DLL", "3");
  ExpectRefused(Options({dir / "in"}, "Lib/a.dll"), "differ only in letter case");
}

TEST_F(BuildTest, TheSameNameFromTwoInputsIsRefused) {
  WriteFileText(dir / "a" / "x.txt", "1");
  WriteFileText(dir / "b" / "x.txt", "2");
  ExpectRefused(Options({dir / "a" / "x.txt", dir / "b"}, "x.txt"), "would both be stored as \"x.txt\"");
}

TEST_F(BuildTest, ANameThatIsBothFileAndFolderIsRefused) {
  WriteFileText(dir / "files" / "docs", "a file");
  WriteFileText(dir / "tree" / "DOCS" / "readme", "in a folder");
  ExpectRefused(Options({dir / "files", dir / "tree"}, "docs"), "both a file and the folder");
}

TEST_F(BuildTest, NoDataIsRefused) {
  WriteFileBytes(dir / "in" / "a.txt", {});
  fs::create_directories(dir / "in" / "empty" / "folder");
  ExpectRefused(Options({dir / "in"}, "a.txt"), "at least one byte");
  fs::remove(dir / "in" / "a.txt");
  ExpectRefused(Options({dir / "in"}, "a.txt"), "no files to pack");
}

TEST_F(BuildTest, StubsThatAreNoBareImageAreRefused) {
  WriteFileText(dir / "in" / "a.txt", "a");
  struct Case {
    const char* what;
    Bytes bytes;
    const char* because;
  };
  Bytes packed = stub;
  packed.resize(stub.size() + 100, 1);
  Bytes truncated(stub.begin(), stub.end() - 1);
  for (const Case& c : {Case{"packed", packed, "100 bytes after its executable image"},
                        Case{"truncated", truncated, "truncated"},
                        Case{"text", packtest::ToBytes("#!/bin/sh\n"), "not a Windows executable"},
                        Case{"empty", {}, "not a Windows executable"}}) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(stubPath, c.bytes);
    ExpectRefused(Options({dir / "in"}, "a.txt"), c.because);
  }
  runpack::BuildOptions o = Options({dir / "in"}, "a.txt");
  o.stub.reset();
  ExpectRefused(o, "no stub");
  o.stubImage = packed;
  ExpectRefused(o, "the built-in stub: has 100 bytes after");
}

TEST_F(BuildTest, MissingAndUnusableInputsAreRefused) {
  WriteFileText(dir / "in" / "a.txt", "a");
  ExpectRefused(Options({dir / "in", dir / "nope"}, "a.txt"), (dir / "nope").string() + ": cannot read");
  fs::create_symlink(dir / "gone", dir / "in" / "dangling");
  ExpectRefused(Options({dir / "in"}, "a.txt"), "symbolic link to a file that does not exist");
  fs::remove(dir / "in" / "dangling");
  ASSERT_EQ(mkfifo((dir / "in" / "pipe").c_str(), 0644), 0);
  ExpectRefused(Options({dir / "in"}, "a.txt"), "neither a file nor a folder");
}

TEST_F(BuildTest, SymbolicLinkLoopsAreRefused) {
  WriteFileText(dir / "in" / "a.txt", "a");
  fs::create_directory_symlink("..", dir / "in" / "sub");
  ExpectRefused(Options({dir / "in"}, "a.txt"), "symbolic link loop");
  fs::remove(dir / "in" / "sub");
  fs::create_symlink("self", dir / "in" / "self");
  ExpectRefused(Options({dir / "in"}, "a.txt"), "symbolic link loop");
}

TEST_F(BuildTest, AnOutputInsideAnInputFolderIsNeverPacked) {
  WriteFileText(dir / "in" / "a.txt", "a");
  runpack::BuildOptions o = Options({dir / "in"}, "a.txt");
  std::vector<std::string> warnings;
  o.warn = [&warnings](const std::string& w) { warnings.push_back(w); };
  o.output = dir / "in" / "app.exe";
  WriteFileText(dir / "in" / ".other.exe.runpack-1-abcdef", "another output's, packed");
  runpack::BuildDistributable(o);  // it did not exist yet
  const Bytes first = ReadFileBytes(o.output);
  // A temporary file of a build of it (of a process still running: not
  // removed, but not packed either).
  WriteFileText(dir / "in" / (".app.exe.runpack-" + std::to_string(getppid()) + "-abcdef"), "temporary");
  runpack::BuildDistributable(o);
  runpack::BuildDistributable(o);
  EXPECT_EQ(ReadFileBytes(o.output), first) << "the second and third builds pack what the first did";
  const runpack::Distributable d = runpack::ReadDistributable(o.output);
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.entries[0].name, ".other.exe.runpack-1-abcdef");
  EXPECT_EQ(d.entries[1].name, "a.txt");
  warnings.erase(std::remove_if(warnings.begin(), warnings.end(),
                                [](const std::string& w) { return w.find("no Windows program") != std::string::npos; }),
                 warnings.end());
  ASSERT_EQ(warnings.size(), 2u) << "once per build";
  EXPECT_NE(warnings[0].find("app.exe: the output lies inside an input folder; it is not packed"), std::string::npos)
      << warnings[0];

  WriteFileText(dir / "in" / "b.txt", "b");
  o.inputs = {dir / "in" / "a.txt", dir / "in" / "b.txt", dir / "in" / "app.exe"};
  ExpectRefused(o, "is the output file itself");
}

TEST_F(BuildTest, AnOutputReachedThroughALinkIsKnownInsideAnInputFolder) {
  WriteFileText(dir / "in" / "a.txt", "a");
  WriteFileText(dir / "in" / "real.exe", "an older build");
  fs::create_directories(dir / "links");
  fs::create_symlink(dir / "in" / "real.exe", dir / "links" / "app.exe");
  // Of a build still running, so it stays where it is.
  WriteFileText(dir / "in" / (".real.exe.runpack-" + std::to_string(getppid()) + "-abcdef"), "temporary");
  runpack::BuildOptions o = Options({dir / "in"}, "a.txt");
  o.warn = [](const std::string&) {};
  o.output = dir / "links" / "app.exe";
  runpack::BuildDistributable(o);
  EXPECT_TRUE(fs::is_symlink(o.output));
  const runpack::Distributable d = runpack::ReadDistributable(o.output);
  ASSERT_EQ(d.entries.size(), 1u) << d.entries.back().name;
  EXPECT_EQ(d.entries[0].name, "a.txt");
}

// Whether the build fails while planning or half-way through writing, the
// older output stays whole, and no half-written file ever shows in its place.
TEST_F(BuildTest, AFailedBuildKeepsAnOlderOutput) {
  WriteFileText(dir / "in" / "a.txt", "a");
  WriteFileText(output, "an older build");
  const Bytes older = packtest::ToBytes("an older build");
  ExpectRefused(Options({dir / "in"}, "b.txt"), "not among");
  EXPECT_EQ(ReadFileBytes(output), older);

  WriteFileBytes(dir / "in" / "b.bin", Bytes(3 << 20, 0x42));  // more than the buffer: written before c fails
  WriteFileText(dir / "in" / "c.txt", "third");
  const runpack::Plan plan = runpack::PlanDistributable(Options({dir / "in"}, "a.txt"));
  WriteFileText(dir / "in" / "c.txt", "third and longer");
  std::size_t looks = 0;
  const auto look = [&](const runpack::BuildProgress&) {
    ++looks;
    EXPECT_EQ(ReadFileBytes(output), older) << "at look " << looks;
  };
  EXPECT_THROW(runpack::WriteDistributable(plan, output, look), runpack::Error);
  EXPECT_GE(looks, 3u) << "a look while the large file was written";
  EXPECT_EQ(ReadFileBytes(output), older);
  EXPECT_EQ(packtest::FolderContents(outDir), std::vector<std::string>{"app.exe"});
}

TEST_F(BuildTest, AFileThatChangesWhileWritingLeavesNoOutput) {
  WriteFileText(dir / "in" / "a.txt", "first");
  WriteFileBytes(dir / "in" / "b.bin", Bytes(3 << 20, 0x42));  // more than the buffer: written before c fails
  WriteFileText(dir / "in" / "c.txt", "third");
  const runpack::BuildOptions o = Options({dir / "in"}, "a.txt");
  for (const char* change : {"longer", "shorter", "replaced"}) {
    SCOPED_TRACE(change);
    WriteFileText(dir / "in" / "c.txt", "third");
    const runpack::Plan plan = runpack::PlanDistributable(o);
    if (std::string(change) == "longer") WriteFileText(dir / "in" / "c.txt", "third and more");
    if (std::string(change) == "shorter") WriteFileText(dir / "in" / "c.txt", "th");
    if (std::string(change) == "replaced") {
      WriteFileText(dir / "c.new", "THIRD");
      fs::rename(dir / "c.new", dir / "in" / "c.txt");
    }
    try {
      runpack::WriteDistributable(plan, output);
      ADD_FAILURE() << "written despite the change";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find("c.txt"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(packtest::FolderContents(outDir).empty());
  }
}

TEST_F(BuildTest, AnInterruptWhileCopyingLeavesNoOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no thread is forked half-way
  WriteFileBytes(dir / "in" / "a.bin", Bytes(8 << 20, 1));
  WriteFileBytes(dir / "in" / "b.bin", Bytes(8 << 20, 2));
  runpack::BuildOptions o = Options({dir / "in"}, "a.bin");
  // Half-way through b.bin, with the checksum of a.bin perhaps still being read back.
  o.progress = [](const runpack::BuildProgress& p) {
    if (p.bytesDone >= (12u << 20)) kill(getpid(), SIGINT);
  };
  EXPECT_EXIT(
      {
        runpack::host::RemovePendingFilesOnInterrupt();
        runpack::BuildDistributable(o);
      },
      testing::ExitedWithCode(128 + SIGINT), "interrupted; nothing was written");
  EXPECT_TRUE(packtest::FolderContents(outDir).empty());
}

TEST_F(BuildTest, AnUnwritableOutputFolderIsAClearError) {
  WriteFileText(dir / "in" / "a.txt", "a");
  runpack::BuildOptions o = Options({dir / "in"}, "a.txt");
  o.output = dir / "no" / "such" / "folder" / "app.exe";
  try {
    runpack::BuildDistributable(o);
    FAIL();
  } catch (const runpack::Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create a temporary file"), std::string::npos) << e.what();
  }
  o.output = outDir;
  ExpectRefused(o, "is a folder");
}

// ---------------------------------------------------------------------------
// The 2 GiB limit, checked on sizes alone: the sparse files here are never read.

class SizeLimitTest : public BuildTest {
 protected:
  // A sparse file that makes the whole distributable `total` bytes, stored
  // as it is; compressed, with the mark and its InflatedSize besides.
  runpack::BuildOptions WithTotal(std::uint64_t total, bool compress = false) {
    const std::string name = "big.bin";
    if (compress) {
      stub.assign(runpack::EmbeddedInflatingStub().begin(), runpack::EmbeddedInflatingStub().end());
      WriteFileBytes(stubPath, stub);
    }
    const std::uint64_t overhead =
        stub.size() + runpack::RecordSize(name.size(), 0) + payload::kTerminatorSize +
        (compress ? payload::kDeflateMarkSize + payload::kInflatedSizeSize : 0);
    const fs::path big = dir / "in" / name;
    fs::create_directories(big.parent_path());
    WriteFileBytes(big, {});
    EXPECT_EQ(truncate(big.c_str(), off_t(total - overhead)), 0);
    runpack::BuildOptions o = Options({big}, name);
    o.compressLevel = compress ? 9 : 0;
    return o;
  }
};

TEST_F(SizeLimitTest, OneByteBelow2GiBIsPlanned) {
  const runpack::Plan plan = runpack::PlanDistributable(WithTotal(payload::kFileSizeLimit - 1));
  EXPECT_EQ(plan.outputBytes, payload::kFileSizeLimit - 1);
}

TEST_F(SizeLimitTest, Exactly2GiBIsRefusedBeforeWriting) {
  ExpectRefused(WithTotal(payload::kFileSizeLimit), "must stay below 2 GiB");
}

// Planned as if every entry were stored as it is, after its InflatedSize.
TEST_F(SizeLimitTest, ACompressedBuildCountsTheMarkAndTheInflatedSize) {
  EXPECT_EQ(runpack::PlanDistributable(WithTotal(payload::kFileSizeLimit - 1, true)).outputBytes,
            payload::kFileSizeLimit - 1);
  ExpectRefused(WithTotal(payload::kFileSizeLimit, true), "must stay below 2 GiB");
}

TEST_F(SizeLimitTest, ManyFilesTogetherOverTheLimitAreRefused) {
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    WriteFileBytes(dir / "in" / name, {});
    ASSERT_EQ(truncate((dir / "in" / name).c_str(), off_t(1) << 30), 0);
  }
  ExpectRefused(Options({dir / "in"}, "a.bin"), "must stay below 2 GiB");
}

TEST_F(SizeLimitTest, OneFileOf4GiBIsRefused) {
  WriteFileBytes(dir / "in" / "huge.bin", {});
  ASSERT_EQ(truncate((dir / "in" / "huge.bin").c_str(), off_t(1) << 32), 0);
  ExpectRefused(Options({dir / "in"}, "huge.bin"), "too large");
}

}  // namespace

namespace {

class ConsoleBuildTest : public BuildTest {
 protected:
  Bytes Built(bool console, const Bytes& withStub) {
    WriteFileBytes(stubPath, withStub);
    runpack::BuildOptions o = Options({dir / "in"}, "a.exe");
    o.console = console;
    runpack::BuildDistributable(o);
    return ReadFileBytes(output);
  }
  // The test stub with the magic number of a PE32 optional header, which it otherwise lacks.
  Bytes Pe32Stub() const {
    Bytes b = stub;
    b[0x80 + 24] = 0x0B;
    b[0x80 + 25] = 0x01;
    return b;
  }
};

TEST_F(ConsoleBuildTest, ConsoleSetsSubsystemThreeKeepsTheChecksumRightAndChangesNothingElse) {
  WriteFileText(dir / "in" / "a.exe", "MZ program");
  const Bytes embedded(runpack::EmbeddedStub().begin(), runpack::EmbeddedStub().end());
  for (const Bytes& base : {Pe32Stub(), embedded}) {
    if (base.empty()) continue;  // a build without the cross compiler carries no stub
    const Bytes windowed = Built(false, base);
    EXPECT_EQ(runpack::ReadDistributable(output).subsystem, base == embedded ? 2 : 0);
    const Bytes console = Built(true, base);
    const std::uint64_t field = runpack::FindSubsystemField(console);
    const std::uint32_t checksumAt = runpack::pe::ChecksumOffset(console);
    ASSERT_NE(field, 0u);
    ASSERT_EQ(windowed.size(), console.size());
    for (std::size_t i = 0; i < console.size(); ++i) {
      if (i == field || i == field + 1 || (checksumAt && i >= checksumAt && i < checksumAt + 4)) continue;
      ASSERT_EQ(windowed[i], console[i]) << "byte " << i;
    }
    EXPECT_EQ(console[field], 3);
    EXPECT_EQ(console[field + 1], 0);
    if (base == embedded) {
      ASSERT_NE(checksumAt, 0u);
      EXPECT_EQ(payload::ReadU32(console.data() + checksumAt), runpack::pe::ImageChecksum(console, checksumAt))
          << "the checksum is over the console program as written";
      EXPECT_NE(payload::ReadU32(console.data() + checksumAt), payload::ReadU32(windowed.data() + checksumAt));
    }
    const runpack::Distributable read = runpack::ReadDistributable(output);
    EXPECT_EQ(read.subsystem, 3);
    EXPECT_NE(runpack::FormatListing(read, 1252).find("Personality: console program (subsystem 3), chosen with --console: its program is no Windows executable\n"),
              std::string::npos);
    EXPECT_NE(runpack::FormatListingJson(read, 1252, {}).find("\"subsystem\": 3,\n  \"console\": true,"),
              std::string::npos);
  }
}

// The personality follows the program to run unless --console or --windowed says otherwise;
// a choice against the program's own is warned of, and list tells which it is and why.
TEST_F(ConsoleBuildTest, ThePersonalityFollowsTheProgramUnlessAnOptionSaysOtherwise) {
  if (runpack::EmbeddedStub().empty()) GTEST_SKIP() << "a build without the cross compiler carries no stub";
  fs::create_directories(dir / "in");
  fs::copy_file(RUNPACK_HELLO_EXE, dir / "in" / "hello.exe");
  fs::copy_file(RUNPACK_PLAIN_EXE, dir / "in" / "tool.exe");  // a console program
  WriteFileText(dir / "in" / "script.txt", "MZ but no program");
  struct Case {
    const char* run;
    bool console, windowed;
    int subsystem;
    std::string warning;  // empty: none
    std::string personality;
  } cases[] = {
      {"hello.exe", false, false, 2, "", "windowed program (subsystem 2), as its program is"},
      {"tool.exe", false, false, 3, "", "console program (subsystem 3), as its program is"},
      {"script.txt", false, false, 2, "", "windowed program (subsystem 2): its program is no Windows executable"},
      {"hello.exe", true, false, 3, "--console: \"hello.exe\" is a windowed program; started from Explorer",
       "console program (subsystem 3), though its program is a windowed one (chosen with --console)"},
      {"tool.exe", false, true, 2, "--windowed: \"tool.exe\" is a console program; it gets a console window of its own",
       "windowed program (subsystem 2), though its program is a console one (chosen with --windowed)"},
      {"tool.exe", true, false, 3, "", "console program (subsystem 3), as its program is"},
      {"hello.exe", false, true, 2, "", "windowed program (subsystem 2), as its program is"},
      {"script.txt", true, false, 3, "",
       "console program (subsystem 3), chosen with --console: its program is no Windows executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.run) + (c.console ? " --console" : "") + (c.windowed ? " --windowed" : ""));
    warnings.clear();
    runpack::BuildOptions o = Options({dir / "in"}, c.run);
    o.stub.reset();
    o.stubImage = runpack::EmbeddedStub();
    o.console = c.console;
    o.windowed = c.windowed;
    runpack::BuildDistributable(o);
    const runpack::Distributable read = runpack::ReadDistributable(output);
    EXPECT_EQ(read.subsystem, c.subsystem);
    std::vector<std::string> personality;
    for (const std::string& w : warnings)
      if (w.find("--console") != std::string::npos || w.find("--windowed") != std::string::npos) personality.push_back(w);
    if (c.warning.empty()) {
      EXPECT_EQ(personality, std::vector<std::string>{});
    } else {
      ASSERT_EQ(personality.size(), 1u);
      EXPECT_EQ(personality[0].rfind(c.warning, 0), 0u) << personality[0];
    }
    const std::string listing = runpack::FormatListing(read, 1252);
    EXPECT_NE(listing.find("Personality: " + c.personality + "\n"), std::string::npos) << listing;
  }
  runpack::BuildOptions both = Options({dir / "in"}, "hello.exe");
  both.console = both.windowed = true;
  ExpectRefused(both, "--console and --windowed ask for both personalities; give one");
}

TEST_F(ConsoleBuildTest, AStubWithoutASubsystemFieldCannotBeMadeAConsoleProgram) {
  WriteFileText(dir / "in" / "a.exe", "MZ program");
  packtest::PeShape shape;
  shape.optionalHeaderSize = 68;  // ends just before the field
  shape.sections = {{0x200, 0x200}};
  Bytes bare = packtest::MakePe(shape);
  bare.resize(0x400);
  WriteFileBytes(stubPath, bare);
  runpack::BuildOptions o = Options({dir / "in"}, "a.exe");
  o.console = true;
  ExpectRefused(o, "has no optional header with a Subsystem field, so it cannot be made a console program");
  o.console = false;
  runpack::BuildDistributable(o);
  EXPECT_EQ(runpack::ReadDistributable(output).subsystem, 0);
}

}  // namespace
