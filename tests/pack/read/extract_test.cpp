// Unpacking on the host: what comes out is what went in, and every refusal
// leaves the disk exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "pack/host/host.h"
#include "pack/packer.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using packtest::Bytes;
using packtest::E;
using packtest::Pack;
using packtest::ReadFileBytes;
using packtest::WriteFileBytes;
using packtest::WriteFileText;

constexpr std::int64_t kJune2021 = 1623752431;     // 2021-06-15 10:20:31 UTC, an odd second
constexpr std::int64_t kJanuary2020 = 1579000001;  // 2020-01-14 11:06:41 UTC, in winter


std::int64_t ModifiedSeconds(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return std::int64_t(st.st_mtim.tv_sec);
}

bool Writable(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return (st.st_mode & 0222) != 0;
}

class ExtractTest : public packtest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    file = dir / "app.exe";
    out = dir / "out";
  }

  runpack::ExtractOptions Options(int codePage = 1252) {
    runpack::ExtractOptions o;
    o.file = file;
    o.folder = out;
    o.codePage = codePage;
    o.warn = [this](const std::string& w) { warnings.push_back(w); };
    return o;
  }

  // The extraction fails saying `because`, and nothing on disk has changed.
  void ExpectRefused(const runpack::ExtractOptions& o, const std::string& because) {
    const std::vector<std::string> before = packtest::Snapshot(dir);
    try {
      runpack::ExtractDistributable(o);
      ADD_FAILURE() << "extracted, but should fail with \"" << because << "\"";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find(because), std::string::npos) << e.what();
    }
    EXPECT_EQ(packtest::Snapshot(dir), before) << "something was left behind or changed";
  }

  fs::path file, out;
  std::vector<std::string> warnings;
};

// Built and extracted in the same time zone, every file gets back its
// last-write time to the 2 seconds DOS keeps, in summer and in winter.
class RoundTrip : public ExtractTest, public ::testing::WithParamInterface<const char*> {
 protected:
  packtest::ZoneGuard zone{GetParam()};
};

TEST_P(RoundTrip, RestoresNamesBytesTimesAndReadOnly) {
  const fs::path in = dir / "in";
  Bytes exe(3000), big(runpack::kCopyBufferSize * 2 + 333);
  for (std::size_t i = 0; i < exe.size(); ++i) exe[i] = std::uint8_t(i * 31 + 7);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 131 >> 3);
  WriteFileBytes(in / "bin" / "App.exe", exe);
  WriteFileBytes(in / "data" / "big.bin", big);
  WriteFileBytes(in / "data" / "empty.dat", {});
  WriteFileText(in / "caf\xC3\xA9" / "r\xC3\xA9sum\xC3\xA9.txt", "accents");  // café/résumé.txt
  WriteFileText(in / "ro.txt", "read only");
  fs::permissions(in / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
  const std::vector<std::pair<std::string, std::int64_t>> times = {
      {"bin/App.exe", kJune2021},
      {"data/big.bin", kJanuary2020},
      {"data/empty.dat", kJune2021 + 2},
      {"caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt", kJanuary2020 + 1},
      {"ro.txt", kJune2021 - 86400}};
  for (const auto& [name, seconds] : times) packtest::SetModified(in / name, seconds, 700000000);

  // café/résumé.txt makes the names UTF-8.
  const Bytes stub = packtest::MakeUtf8NamesStub();
  runpack::BuildOptions b;
  b.output = file;
  b.run = "bin/App.exe";
  b.inputs = {in};
  b.launchStubImage = stub;
  runpack::BuildDistributable(b);

  const runpack::ExtractResult r = runpack::ExtractDistributable(Options());
  EXPECT_EQ(r.files, 5u);
  EXPECT_EQ(r.bytes, exe.size() + big.size() + 7 + 9);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(packtest::Snapshot(out), packtest::Snapshot(in));
  for (const auto& [name, seconds] : times) EXPECT_EQ(ModifiedSeconds(out / name), seconds / 2 * 2) << name;
  EXPECT_FALSE(Writable(out / "ro.txt"));
  EXPECT_TRUE(Writable(out / "bin" / "App.exe"));
  EXPECT_EQ(packtest::FolderContents(dir), (std::vector<std::string>{"app.exe", "in", "out"})) << "no leftovers";
}

INSTANTIATE_TEST_SUITE_P(Zones, RoundTrip,
                         ::testing::Values("UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"));

class ExtractTestUtc : public ExtractTest {
 protected:
  packtest::ZoneGuard zone{"UTC0"};
};

// UTF-8 names (behind the names mark, whatever --codepage says) come back as they
// were stored, byte for byte: a decomposed accent stays decomposed.
TEST_F(ExtractTestUtc, NamesComeBackFromTheirCodePage) {
  struct Case {
    int codePage;
    std::string stored;
    fs::path host;
    bool utf8 = false;
  };
  for (const Case& c : {Case{1252, "caf\xE9\\r\xE9sum\xE9.txt", "caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt"},
                        Case{1252, "a/b\\c.txt", "a/b/c.txt"},                                 // Windows splits at both
                        // 乗\一.exe, whose 0x5C is a trail byte, not a separator
                        Case{936, "\x81\x5C\\\xD2\xBB.exe", "\xE4\xB9\x97/\xE4\xB8\x80.exe"},
                        Case{932, "\x83\x5C\x83\x74\x83\x67.txt", "\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88.txt"},
                        Case{1252, "\xD0\x94\xD0\xBE\xD0\xBC\\\xD1\x84.txt", "\xD0\x94\xD0\xBE\xD0\xBC/\xD1\x84.txt", true},
                        Case{936, "\xE6\x95\xB0\\\xE4\xB9\x97\\\xF0\x9F\x98\x80", "\xE6\x95\xB0/\xE4\xB9\x97/\xF0\x9F\x98\x80", true},
                        Case{1252, "cafe\xCC\x81.txt", "cafe\xCC\x81.txt", true}}) {
    SCOPED_TRACE(packtest::Escaped(c.stored));
    fs::remove_all(out);
    WriteFileBytes(file, (c.utf8 ? packtest::PackUtf8 : Pack)({E(c.stored, "data", true)}));
    runpack::ExtractDistributable(Options(c.codePage));
    EXPECT_EQ(ReadFileBytes(out / c.host), packtest::ToBytes("data"));
    EXPECT_EQ(packtest::Snapshot(out).size(), std::size_t(std::distance(c.host.begin(), c.host.end())));
  }
}

TEST_F(ExtractTestUtc, StoredTimesAreLocalTimes) {
  runpack::Entry e = E("a.txt", "x", true);
  e.fileDateTime = 0x52CF6000;  // 2021-06-15 12:00:00
  WriteFileBytes(file, Pack({e}));
  {
    packtest::ZoneGuard plusTwo("XYZ-2");
    runpack::ExtractDistributable(Options());
  }
  EXPECT_EQ(ModifiedSeconds(out / "a.txt"), 1623751200);  // 10:00:00 UTC
}

TEST_F(ExtractTestUtc, AnInvalidDateLeavesTheTimeOfWriting) {
  runpack::Entry e = E("a.txt", "x", true);
  e.fileDateTime = 0x52C0528F;  // day 0
  WriteFileBytes(file, Pack({e}));
  const std::int64_t before = std::int64_t(time(nullptr));
  runpack::ExtractDistributable(Options());
  EXPECT_GE(ModifiedSeconds(out / "a.txt"), before - 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("no valid DOS date"), std::string::npos) << warnings[0];
}

TEST_F(ExtractTestUtc, AnEmptyFolderMayBeTheTarget) {
  fs::create_directory(out);
  WriteFileBytes(file, Pack({E("a.txt", "x", true)}));
  runpack::ExtractDistributable(Options());
  EXPECT_EQ(packtest::Snapshot(out), std::vector<std::string>{"a.txt f:x"});
}

TEST_F(ExtractTestUtc, ForceExtractsIntoAFolderReplacingFilesOfTheSameNames) {
  WriteFileText(out / "keep.txt", "mine");
  WriteFileText(out / "sub" / "a.txt", "old");
  WriteFileBytes(file, Pack({E("sub\\a.txt", "new", true), E("sub\\deeper\\b.txt", "b")}));
  runpack::ExtractOptions o = Options();
  ExpectRefused(o, "is not empty; give --force");
  o.force = true;
  runpack::ExtractDistributable(o);
  EXPECT_EQ(packtest::Snapshot(out), (std::vector<std::string>{"keep.txt f:mine", "sub d", "sub/a.txt f:new",
                                                               "sub/deeper d", "sub/deeper/b.txt f:b"}));
  EXPECT_EQ(packtest::FolderContents(dir), (std::vector<std::string>{"app.exe", "out"})) << "no leftovers";
}

TEST_F(ExtractTestUtc, TheTargetMayItselfBeALinkToAFolder) {
  fs::create_directory(dir / "real");
  fs::create_directory_symlink("real", out);
  WriteFileBytes(file, Pack({E("a.txt", "x", true)}));
  runpack::ExtractDistributable(Options());
  EXPECT_EQ(packtest::Snapshot(dir / "real"), std::vector<std::string>{"a.txt f:x"});
}

TEST_F(ExtractTestUtc, ALinkToAFolderThatHoldsFilesStillNeedsForce) {
  WriteFileText(dir / "real" / "mine.txt", "mine");
  fs::create_directory_symlink("real", out);
  WriteFileBytes(file, Pack({E("a.txt", "x", true)}));
  runpack::ExtractOptions o = Options();
  ExpectRefused(o, "is not empty; give --force");
  o.force = true;
  runpack::ExtractDistributable(o);
  EXPECT_EQ(packtest::Snapshot(dir / "real"), (std::vector<std::string>{"a.txt f:x", "mine.txt f:mine"}));
}

TEST_F(ExtractTestUtc, TheTargetMayBeNamedAnyWay) {
  WriteFileBytes(file, Pack({E("a.txt", "x", true)}));
  fs::create_directory(dir / "sub");
  for (const char* name : {"out/", "sub/../out", "./out//"}) {
    SCOPED_TRACE(name);
    const packtest::CliResult r = packtest::RunCli({"extract", "app.exe", name}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(packtest::Snapshot(out), std::vector<std::string>{"a.txt f:x"});
    EXPECT_EQ(packtest::FolderContents(dir), (std::vector<std::string>{"app.exe", "out", "sub"})) << "no leftovers";
    fs::remove_all(out);
  }
  fs::create_directory(dir / "here");
  // The folder the command runs in holds the captured output of the command: hence --force.
  const packtest::CliResult r = packtest::RunCli({"extract", "--force", "../app.exe", "."}, dir / "here");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(packtest::Snapshot(dir / "here"), std::vector<std::string>{"a.txt f:x"});
  EXPECT_EQ(packtest::FolderContents(dir), (std::vector<std::string>{"app.exe", "here", "sub"})) << "no leftovers";
}

// Windows folds the case of UTF-8 names by its table too, and never their composition:
// É and é are one file, the composed and the decomposed é are two. A name that is no
// strict UTF-8 the stub refuses, and so does extraction.
TEST_F(ExtractTestUtc, Utf8NamesAreOneFileWhereWindowsMakesThemOne) {
  WriteFileBytes(file, packtest::PackUtf8({E("\xC3\x89.txt", "capital", true), E("\xC3\xA9.txt", "small"),
                                           E("e\xCC\x81.txt", "decomposed")}));
  runpack::ExtractDistributable(Options());
  EXPECT_EQ(packtest::FolderContents(out), (std::vector<std::string>{"e\xCC\x81.txt", "\xC3\x89.txt"}));
  EXPECT_EQ(ReadFileBytes(out / "\xC3\x89.txt"), packtest::ToBytes("small"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("differ only in letter case"), std::string::npos) << warnings[0];
  fs::remove_all(out);
  WriteFileBytes(file, packtest::PackUtf8({E("ok.exe", "x", true), E("caf\xE9.txt")}));
  ExpectRefused(Options(), "(\"caf\\xE9.txt\"): the name is not strict UTF-8");
}

TEST_F(ExtractTestUtc, TheLaterOfTwoEntriesOfOneNameWinsAsInTheStub) {
  runpack::Entry first = E("a.txt", "first", true);
  first.attributes = 0x21;  // read-only: the stub would fail here; the host takes the later one
  WriteFileBytes(file, Pack({first, E("a.txt", "second")}));
  runpack::ExtractDistributable(Options());
  EXPECT_EQ(ReadFileBytes(out / "a.txt"), packtest::ToBytes("second"));
  EXPECT_TRUE(Writable(out / "a.txt"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("have the same name"), std::string::npos) << warnings[0];
}

TEST_F(ExtractTestUtc, AnInterruptHalfWayLeavesNothing) {
  WriteFileBytes(file, Pack({E("a.bin", std::string(3 * runpack::kCopyBufferSize, 'a'), true), E("b.txt", "b")}));
  runpack::ExtractOptions o = Options();
  std::vector<runpack::BuildProgress> seen;
  o.progress = [&seen](const runpack::BuildProgress& p) {
    seen.push_back(p);
    if (p.bytesDone == runpack::kCopyBufferSize) raise(SIGINT);  // only noted while extracting
  };
  ExpectRefused(o, "interrupted; nothing was extracted");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytesTotal, 3 * runpack::kCopyBufferSize + 1);
  EXPECT_EQ(seen[0].filesTotal, 2u);
  EXPECT_EQ(runpack::host::PendingInterrupt(), SIGINT);

  // Without an interrupt every piece and file is told, the last at the end.
  seen.clear();
  o.progress = [&seen](const runpack::BuildProgress& p) { seen.push_back(p); };
  runpack::ExtractDistributable(o);
  ASSERT_EQ(seen.size(), 3u + 1 + 1 + 1);
  EXPECT_EQ(seen.back().bytesDone, 3 * runpack::kCopyBufferSize + 1);
  EXPECT_EQ(seen.back().filesDone, 2u);
  EXPECT_EQ(runpack::host::PendingInterrupt(), 0);
}

// The whole payload is checked before the first file is written; a file that
// changes after that check must still not come out with mixed contents.
TEST_F(ExtractTestUtc, AFileThatChangesAfterTheCheckIsRefusedWhileCopying) {
  WriteFileBytes(file, Pack({E("a.bin", std::string(2 * runpack::kCopyBufferSize, 'a'), true), E("b.txt", "bbbb")}));
  const runpack::Distributable d = runpack::ReadDistributable(file);
  ASSERT_EQ(d.entries.size(), 2u);
  runpack::ExtractOptions o = Options();
  bool changed = false;
  // After the first piece is copied, one byte of each entry's data still to come changes.
  o.progress = [&](const runpack::BuildProgress&) {
    if (changed) return;
    changed = true;
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    for (const std::uint64_t at : {d.entries[0].dataOffset + runpack::kCopyBufferSize + 5, d.entries[1].dataOffset}) {
      f.seekp(std::streamoff(at));
      f.put('Z');
    }
  };
  try {
    runpack::ExtractDistributable(o);
    ADD_FAILURE() << "extracted a file that changed on the way";
  } catch (const runpack::Error& e) {
    const std::string because = "entry 1 at offset " + std::to_string(d.entries[0].offset) +
                                " (\"a.bin\"): checksum mismatch while extracting";
    EXPECT_NE(std::string(e.what()).find(because), std::string::npos) << e.what();
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(packtest::FolderContents(dir), std::vector<std::string>{"app.exe"}) << "nothing extracted, no leftovers";
}

TEST_F(ExtractTestUtc, AFailureHalfWayLeavesNothing) {
  // The second entry needs "a" to be a folder after the first made it a file:
  // found only while writing, after the first file is out.
  WriteFileBytes(file, Pack({E("a", "x", true), E("a\\b.txt", "y")}));
  ExpectRefused(Options(), "a file of that name is in the way");
}

// ---------------------------------------------------------------------------

struct Refusal {
  const char* what;
  std::function<void(const fs::path& dir, const fs::path& file, const fs::path& out)> setUp;
  bool force;
  const char* because;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.what; }

class ExtractRefusal : public ExtractTestUtc, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ExtractRefusal, SaysWhyAndChangesNothing) {
  GetParam().setUp(dir, file, out);
  runpack::ExtractOptions o = Options();
  o.force = GetParam().force;
  ExpectRefused(o, GetParam().because);
}

void Write(const fs::path& file, const std::vector<runpack::Entry>& entries) { WriteFileBytes(file, Pack(entries)); }

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractRefusal,
    ::testing::Values(
        Refusal{"a non-empty folder without --force",
                [](auto, auto file, auto out) {
                  Write(file, {E("a.txt", "x", true)});
                  WriteFileText(out / "other.txt", "x");
                },
                false, "out: is not empty; give --force to extract into it anyway"},
        Refusal{"a damaged checksum",
                [](auto, auto file, auto) {
                  Bytes b = Pack({E("a.txt", "x", true), E("b.txt", "yyy")});
                  b[b.size() - 17 - 4 - 1] ^= 1;
                  WriteFileBytes(file, b);
                },
                false, "entry 2 at offset 1051 (\"b.txt\"): checksum mismatch"},
        Refusal{"a name leaving the folder", [](auto, auto file, auto) { Write(file, {E("..\\evil.txt", "x", true)}); },
                false, "leads outside the folder it is extracted to; nothing was extracted"},
        Refusal{"a name leaving through a folder",
                [](auto, auto file, auto) { Write(file, {E("a\\..\\..\\evil.txt", "x", true)}); }, false,
                "leads outside"},
        Refusal{"an absolute name", [](auto, auto file, auto) { Write(file, {E("/etc/evil", "x", true)}); }, false,
                "starts with a backslash or slash"},
        Refusal{"a drive", [](auto, auto file, auto) { Write(file, {E("C:\\evil", "x", true)}); }, false,
                "contains a colon"},
        Refusal{"an empty name", [](auto, auto file, auto) { Write(file, {E("", "x", true)}); }, false, "empty name"},
        Refusal{"a byte the code page lacks", [](auto, auto file, auto) { Write(file, {E("\x81.txt", "x", true)}); },
                false, "the byte 0x81 is no character in code page 1252"},
        Refusal{"no data", [](auto, auto file, auto) { Write(file, {E("a.txt", "", true)}); }, false,
                "no entry holds any data"},
        Refusal{"a cut-off file",
                [](auto, auto file, auto) {
                  Bytes b = Pack({E("a.txt", "x", true)});
                  b.resize(b.size() - 3);
                  WriteFileBytes(file, b);
                },
                false, "the file ends inside its header"},
        Refusal{"a target that is a file",
                [](auto, auto file, auto out) {
                  Write(file, {E("a.txt", "x", true)});
                  WriteFileText(out, "a file");
                },
                true, "out: is no folder"},
        Refusal{"a link to a folder outside, with --force",
                [](auto dir, auto file, auto out) {
                  Write(file, {E("sub\\x.txt", "x", true)});
                  fs::create_directories(dir / "outside");
                  fs::create_directories(out);
                  fs::create_directory_symlink(dir / "outside", out / "sub");
                },
                true, "out/sub: is a symbolic link; runpack does not write through links"},
        Refusal{"a link where a file goes, with --force",
                [](auto dir, auto file, auto out) {
                  Write(file, {E("a.txt", "x", true)});
                  WriteFileText(dir / "victim.txt", "keep");
                  fs::create_directories(out);
                  fs::create_symlink(dir / "victim.txt", out / "a.txt");
                },
                true, "out/a.txt: is a symbolic link"},
        Refusal{"a file where a folder goes, with --force",
                [](auto, auto file, auto out) {
                  Write(file, {E("sub\\x.txt", "x", true)});
                  WriteFileText(out / "sub", "a file");
                },
                true, "out/sub: is a file, but sub/x.txt needs it to be a folder"},
        Refusal{"a folder where a file goes, with --force",
                [](auto, auto file, auto out) {
                  Write(file, {E("a.txt", "x", true)});
                  fs::create_directories(out / "a.txt");
                  WriteFileText(out / "other", "o");
                },
                true, "out/a.txt: is a folder, where the packed file of that name would go"}));

// What someone who can rename inside the target does while the files move
// into it, after its folders were checked: no file may go through a link
// planted then, wherever it leads.
struct Swap {
  const char* what;
  std::vector<runpack::Entry> entries;
  fs::path before;  // the file whose move the swap comes just before
  std::function<void(const fs::path& out, const fs::path& outside)> swap;
  const char* because;  // empty: extracted, the link replaced and not followed
};
void PrintTo(const Swap& c, std::ostream* os) { *os << c.what; }

class ExtractSwap : public ExtractTestUtc, public ::testing::WithParamInterface<Swap> {};

TEST_P(ExtractSwap, NeverWritesThroughALinkPlantedWhileMoving) {
  const Swap& c = GetParam();
  const fs::path outside = dir / "outside";
  WriteFileText(outside / "victim.txt", "keep");
  WriteFileText(out / "keep.txt", "mine");
  WriteFileText(out / "sub" / "deeper" / "old.txt", "old");
  WriteFileBytes(file, Pack(c.entries));
  const std::vector<std::string> before = packtest::Snapshot(outside);
  runpack::ExtractOptions o = Options();
  o.force = true;
  bool swapped = false;
  o.beforeMove = [&](const fs::path& relative) {
    if (relative != c.before) return;
    c.swap(out, outside);
    swapped = true;
  };
  try {
    runpack::ExtractDistributable(o);
    EXPECT_STREQ(c.because, "") << "extracted";
    if (*c.because == 0) {
      EXPECT_EQ(ReadFileBytes(out / "a.txt"), packtest::ToBytes("new"));
    }
  } catch (const runpack::Error& e) {
    EXPECT_NE(std::string(e.what()).find(c.because), std::string::npos) << e.what();
    EXPECT_STRNE(c.because, "") << e.what();
  }
  EXPECT_TRUE(swapped);
  EXPECT_EQ(packtest::Snapshot(outside), before) << "something went through the link";
  EXPECT_EQ(packtest::FolderContents(dir), (std::vector<std::string>{"app.exe", "out", "outside"}))
      << "no temporary folder left";
}

// Moves a folder of the target aside and puts a link to outside in its place.
void SwapForLink(const fs::path& folder, const fs::path& outside) {
  if (fs::exists(folder)) fs::rename(folder, folder.parent_path() / (folder.filename().string() + "-moved"));
  fs::create_directory_symlink(outside, folder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractSwap,
    ::testing::Values(
        Swap{"a folder swapped for a link between two of its files",
             {E("sub\\a.txt", "a", true), E("sub\\b.txt", "b")},
             "sub/b.txt",
             [](const fs::path& out, const fs::path& outside) { SwapForLink(out / "sub", outside); },
             "out/sub: is a symbolic link; runpack does not write through links"},
        Swap{"a deeper folder swapped",
             {E("sub\\deeper\\a.txt", "a", true), E("sub\\deeper\\b.txt", "b")},
             "sub/deeper/b.txt",
             [](const fs::path& out, const fs::path& outside) { SwapForLink(out / "sub" / "deeper", outside); },
             "out/sub/deeper: is a symbolic link"},
        Swap{"a folder made for the first file swapped",
             {E("new\\a.txt", "a", true), E("new\\b.txt", "b")},
             "new/b.txt",
             [](const fs::path& out, const fs::path& outside) { SwapForLink(out / "new", outside); },
             "out/new: is a symbolic link"},
        Swap{"a link planted where a folder is still to be made",
             {E("a.txt", "new", true), E("new\\x.txt", "x")},
             "new/x.txt",
             [](const fs::path& out, const fs::path& outside) { SwapForLink(out / "new", outside); },
             "out/new: is a symbolic link"},
        Swap{"a link planted where a file goes",
             {E("a.txt", "new", true)},
             "a.txt",
             [](const fs::path& out, const fs::path& outside) { fs::create_symlink(outside / "victim.txt", out / "a.txt"); },
             ""}));

TEST_F(ExtractTestUtc, AFolderHeldOpenNeverEntersALink) {
  fs::create_directory(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "link");
  fs::create_directory_symlink(dir / "outside" / "new", dir / "dangling");
  const runpack::host::Folder folder(dir);
  for (const char* name : {"link", "dangling"}) {
    for (const bool make : {false, true}) {
      try {
        folder.Enter(name, make);
        ADD_FAILURE() << name << " entered";
      } catch (const runpack::Error& e) {
        EXPECT_NE(std::string(e.what()).find((dir / name).string() + ": is a symbolic link"), std::string::npos)
            << e.what();
      }
    }
  }
  EXPECT_TRUE(packtest::FolderContents(dir / "outside").empty());
  EXPECT_FALSE(folder.Enter("missing", false));
  EXPECT_TRUE(folder.Enter("made", true));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "made")));
}

// As for the output of a build: a link that another user put in a sticky
// folder anyone can write to is not followed to where the files would go.
TEST_F(ExtractTestUtc, ATargetLinkAnotherUserPlantedInASharedFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link takes root";
  constexpr uid_t kOther = 52002, kFolderOwner = 52003;
  fs::create_directory(dir / "shared");
  ASSERT_EQ(chown((dir / "shared").c_str(), kFolderOwner, kFolderOwner), 0);
  ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
  WriteFileText(dir / "mine" / "keep.txt", "mine");
  fs::create_directory_symlink(dir / "mine", dir / "shared" / "out");
  ASSERT_EQ(lchown((dir / "shared" / "out").c_str(), kOther, kOther), 0);
  WriteFileBytes(file, Pack({E("a.txt", "x", true)}));
  runpack::ExtractOptions o = Options();
  o.folder = dir / "shared" / "out";
  o.force = true;
  ExpectRefused(o, "shared/out: is a symbolic link of another user (uid 52002) in ");
}

TEST_F(ExtractTestUtc, AMissingParentFolderIsNamed) {
  WriteFileBytes(file, Pack({E("a.txt", "x", true)}));
  runpack::ExtractOptions o = Options();
  o.folder = dir / "no" / "such";
  ExpectRefused(o, "the folder to create it in, " + (dir / "no").string() + ", does not exist");
}

// ---------------------------------------------------------------------------

class ExtractCli : public ExtractTestUtc {};

TEST_F(ExtractCli, ExtractsAndSaysWhat) {
  WriteFileBytes(file, Pack({E("bin\\a.exe", "program", true), E("b.txt", "data")}));
  const packtest::CliResult r = packtest::RunCli({"extract", "app.exe", "out"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "runpack: extracted 2 files, 11 bytes, into out\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(packtest::Snapshot(out), (std::vector<std::string>{"b.txt f:data", "bin d", "bin/a.exe f:program"}));

  const packtest::CliResult again = packtest::RunCli({"extract", "app.exe", "out"}, dir);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "runpack: error: out: is not empty; give --force to extract into it anyway, replacing "
            "files of the same names\n");
  const packtest::CliResult forced = packtest::RunCli({"extract", "--force", "--quiet", "app.exe", "out"}, dir);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "");
}

TEST_F(ExtractCli, WarningsGoToStandardError) {
  WriteFileBytes(file, Pack({E("a.txt", "1", true), E("b.txt", "2", true)}));
  const packtest::CliResult r = packtest::RunCli({"extract", "app.exe", "out"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("runpack: warning: app.exe: 2 entries are marked as the program to run"), std::string::npos)
      << r.err;
}

TEST_F(ExtractCli, CodePageOption) {
  WriteFileBytes(file, Pack({E("\x81\x40.txt", "x", true)}));  // 丂.txt in GBK
  EXPECT_EQ(packtest::RunCli({"extract", "app.exe", "out"}, dir).status, 1);
  EXPECT_FALSE(fs::exists(out));
  const packtest::CliResult r = packtest::RunCli({"extract", "--codepage=936", "app.exe", "out"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "\xE4\xB8\x82.txt"));
}

}  // namespace
