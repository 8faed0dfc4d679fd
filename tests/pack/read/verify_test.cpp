// `runpack verify`: every kind of damage is named with its entry and file
// offset, and only real problems fail it. The damaged files are made here,
// from a sound one or from entries chosen to break one rule each.
#include <gtest/gtest.h>

#include <functional>

#include "pack/packer.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using packtest::Bytes;
using packtest::E;
using packtest::Pack;

// The sound distributable: the test stub (1024 bytes), then app.exe (13 bytes,
// run) at offset 1024, dir\data.bin (1000 bytes) at offset 1065, and the
// terminator at offset 2098.
constexpr std::size_t kFirst = 1024, kSecond = 1065, kTerminator = 2098;


Bytes Sound() {
  runpack::Entry data = E("dir\\data.bin", std::string(1000, '\xAB'));
  data.attributes = 0x21;
  return Pack({E("app.exe", "program bytes", true), data});
}

Bytes Damaged(const std::function<void(Bytes&)>& damage) {
  Bytes b = Sound();
  damage(b);
  return b;
}

void Put32(Bytes& b, std::size_t at, std::uint32_t v) { payload::WriteU32(b.data() + at, v); }

struct Case {
  const char* what;
  std::function<Bytes()> make;
  int status;
  std::vector<std::string> err;  // each part of standard error
  std::string out = "";          // a part of standard output
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Verify : public packtest::ScratchTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Verify, ReportsWhatIsWrongAndWhere) {
  packtest::WriteFileBytes(dir / "f.exe", GetParam().make());
  const packtest::CliResult r = packtest::RunCli({"verify", "f.exe"}, dir);
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  for (const std::string& part : GetParam().err) {
    EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
  }
  if (GetParam().err.empty()) {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(r.out.find(GetParam().out), std::string::npos) << GetParam().out << "\n" << r.out;
}

const std::string kError = "runpack: error: f.exe: ";
const std::string kWarning = "runpack: warning: f.exe: ";

INSTANTIATE_TEST_SUITE_P(
    Table, Verify,
    ::testing::Values(
        Case{"sound",
             Sound,
             0,
             {},
             "f.exe: payload at offset 1024, 2 files, 1013 bytes of data, terminator at offset 2098\nf.exe: sound\n"},
        Case{"a data byte changed",
             [] { return Damaged([](Bytes& b) { b[kSecond + 17 + 12 + 500] ^= 1; }); },
             1,
             {kError + "entry 2 at offset 1065 (\"dir\\data.bin\"): checksum mismatch: stored 0x0002A094, computed "
                       "0x0002A093 (the checksum is at offset 2094)"},
             "f.exe: 1 problem\n"},
        Case{"the checksum itself changed",
             [] { return Damaged([](Bytes& b) { b[kTerminator - 4] ^= 0x10; }); },
             1,
             {kError + "entry 2 at offset 1065 (\"dir\\data.bin\"): checksum mismatch"}},
        Case{"a name byte changed",
             [] { return Damaged([](Bytes& b) { b[kFirst + 17] = 'b'; }); },
             1,
             {kError + "entry 1 at offset 1024 (\"bpp.exe\"): checksum mismatch"}},
        Case{"negative name length",
             [] { return Damaged([](Bytes& b) { Put32(b, kSecond + 1, 0xFFFFFFFF); }); },
             1,
             {kError + "entry 2 at offset 1065: negative name length -1"}},
        Case{"negative data size",
             [] { return Damaged([](Bytes& b) { Put32(b, kSecond + 5, 0x80000000); }); },
             1,
             {kError + "entry 2 at offset 1065: negative data size -2147483648"}},
        Case{"a record past the end",
             [] { return Damaged([](Bytes& b) { Put32(b, kSecond + 5, 1018); }); },
             1,
             {kError + "entry 2 at offset 1065: the record needs 1051 bytes but the file has only 1050 left"}},
        Case{"no terminator",
             [] { return Damaged([](Bytes& b) { b.resize(kTerminator); }); },
             1,
             {kError + "no terminator record: entry 3 at offset 2098 would start at the end of the file"}},
        Case{"a cut terminator",
             [] { return Damaged([](Bytes& b) { b.resize(kTerminator + 9); }); },
             1,
             {kError + "entry 3 at offset 2098: the file ends inside its header (9 of 17 bytes)"}},
        Case{"no run flag",
             [] { return Damaged([](Bytes& b) { b[kFirst] = 0; }); },
             1,
             {kError + "no entry is marked as the program to run"}},
        Case{"two run flags",
             [] { return Damaged([](Bytes& b) { b[kSecond] = 1; }); },
             0,
             {kWarning + "2 entries are marked as the program to run: entry 1 at offset 1024 and entry 2 at offset "
                         "1065; the stub runs the last, \"dir\\data.bin\""},
             "f.exe: sound (1 warning)\n"},
        Case{"any nonzero run flag counts", [] { return Damaged([](Bytes& b) { b[kFirst] = 0x80; }); }, 0, {}},
        Case{"a terminator with a nonzero first byte",
             [] { return Damaged([](Bytes& b) { b[kTerminator] = 7; }); },
             0,
             {}},
        Case{"bytes after the terminator",
             [] { return Damaged([](Bytes& b) { b.insert(b.end(), 100, 0x30); }); },
             0,
             {},
             "f.exe: 100 bytes after the payload, from offset 2115 (signature?)\nf.exe: sound\n"},
        Case{"only empty files",
             [] { return Pack({E("empty.txt", "", true)}); },
             1,
             {kError + "no entry holds any data", kWarning + "entry 1 at offset 1024 (\"empty.txt\"): the program to "
                                                             "run is an empty file"}},
        Case{"a name leaving the folder",
             [] { return Pack({E("..\\evil.exe", "x", true)}); },
             1,
             {kError + "entry 1 at offset 1024 (\"..\\evil.exe\"): the name has a \"..\" level, which leads outside the folder"}},
        Case{"an absolute name",
             [] {
               return Pack({E("app.exe", "x", true), E("\\evil.exe")});
             },
             1,
             {kError + "entry 2 at offset 1053 (\"\\evil.exe\"): the name starts with a backslash or slash"}},
        Case{"a drive in the name",
             [] { return Pack({E("C:evil.exe", "x", true)}); },
             1,
             {kError + "entry 1 at offset 1024 (\"C:evil.exe\"): the name contains a colon"}},
        Case{"an empty name",
             [] { return Pack({E("", "x", true)}); },
             1,
             {kError + "entry 1 at offset 1024 (\"\"): empty name"}},
        Case{"a reserved device name",
             [] {
               return Pack({E("app.exe", "x", true), E("sub\\CON.txt")});
             },
             1,
             {kError + "entry 2 at offset 1053 (\"sub\\CON.txt\"): \"CON.txt\" is a device name reserved by Windows"}},
        Case{"a trailing dot",
             [] { return Pack({E("readme.", "x", true)}); },
             1,
             {kError + "entry 1 at offset 1024 (\"readme.\"): \"readme.\" ends with a dot or a space"}},
        Case{"a character Windows forbids",
             [] { return Pack({E("what?.exe", "x", true)}); },
             1,
             {kError + "entry 1 at offset 1024 (\"what?.exe\"): contains '?'"}},
        Case{"names differing only in case",
             [] {
               return Pack({E("A.txt", "x", true), E("a.txt")});
             },
             1,
             {kError + "entry 2 at offset 1051 (\"a.txt\") and entry 1 at offset 1024 (\"A.txt\") differ only in "
                       "letter case"}},
        Case{"names differing only in the case of letters beyond ASCII",
             [] { return Pack({E("\xC9t\xE9.txt", "x", true), E("\xE9T\xC9.txt")}); },  // Été, éTÉ in 1252
             1,
             {kError + "entry 2 at offset 1053 (\"\xC3\xA9T\xC3\x89.txt\") and entry 1 at offset 1024 "
                       "(\"\xC3\x89t\xC3\xA9.txt\") differ only in letter case"}},
        Case{"the same name twice",
             [] {
               return Pack({E("a.txt", "x", true), E("a.txt")});
             },
             1,
             {kError + "entry 2 at offset 1051 (\"a.txt\") and entry 1 at offset 1024 (\"a.txt\") have the same "
                       "name; the later one replaces the earlier"}},
        Case{"a file that is also a folder",
             [] {
               return Pack({E("docs", "x", true), E("DOCS\\readme")});
             },
             1,
             {kError + "entry 1 at offset 1024 (\"docs\") is a file, but entry 2 at offset 1050 (\"DOCS\\readme\") "
                       "needs it to be a folder"}},
        Case{"a '%' in the program to run",
             [] { return Pack({E("100%.txt"), E("bin%V%\\app.exe", "x", true)}); },
             1,
             {kError + "entry 2 at offset 1054 (\"bin%V%\\app.exe\"): the program to run has '%' in its name: the "
                       "shell expands %NAME%"}},
        Case{"a byte the code page lacks",
             [] { return Pack({E("caf\x81.exe", "x", true)}); },
             1,
             {kError + "entry 1 at offset 1024 (\"caf\\x81.exe\"): the byte 0x81 is no character in code page 1252 "
                       "(is --codepage the one it was built with?)"}},
        Case{"an invalid date",
             [] {
               runpack::Entry e = E("app.exe", "x", true);
               e.fileDateTime = 0x52C0528F;  // day 0
               return Pack({e});
             },
             0,
             {kWarning + "entry 1 at offset 1024 (\"app.exe\"): 0x52C0528F (2021-06-00 10:20:30) is no valid "
                         "DOS date and time"}},
        Case{"a slash between folders",
             [] { return Pack({E("bin/app.exe", "x", true)}); },
             0,
             {kWarning + "entry 1 at offset 1024 (\"bin/app.exe\"): the name has '/' between folders"}},
        Case{"attribute bits of folders",
             [] {
               runpack::Entry e = E("app.exe", "x", true);
               e.attributes = 0x30;
               return Pack({e});
             },
             0,
             {kWarning + "entry 1 at offset 1024 (\"app.exe\"): attributes 0x00000030 hold bits Windows does "
                         "not set on files (0x00000010)"}},
        Case{"several problems at once",
             [] {
               Bytes b = Pack({E("..\\a", "x"), E("b?", "y")});
               b[kFirst + 17 + 4] ^= 1;
               return b;
             },
             1,
             {kError + "entry 1 at offset 1024 (\"..\\a\"): checksum mismatch",
              kError + "entry 1 at offset 1024 (\"..\\a\"): the name has a \"..\" level, which leads outside",
              kError + "entry 2 at offset 1050 (\"b?\"): contains '?'",
              kError + "no entry is marked as the program to run"},
             "f.exe: 4 problems\n"},
        // UTF-8 names, behind the names mark: the first entry at 1070. --codepage cannot change them.
        Case{"UTF-8 names",
             [] {
               return packtest::PackUtf8({E("Caf\xC3\xA9.exe", "x", true), E("\xD0\x94\xD0\xBE\xD0\xBC\\\xD1\x84.txt"),
                                          E("\xE6\x95\xB0\\\xF0\x9F\x98\x80.txt")});
             },
             0,
             {},
             "f.exe: sound\n"},
        Case{"a UTF-8 name with a byte of 1252",
             [] { return packtest::PackUtf8({E("caf\xE9.exe", "x", true)}); },
             1,
             {kError + "entry 1 at offset 1070 (\"caf\\xE9.exe\"): the name is not strict UTF-8 (\"caf\\xE9.exe\"), "
                       "which the stub refuses"}},
        Case{"an overlong form in a UTF-8 name",
             [] { return packtest::PackUtf8({E("a\xC0\xAF" "b.exe", "x", true)}); },
             1,
             {kError + "entry 1 at offset 1070 (\"a\\xC0\\xAFb.exe\"): the name is not strict UTF-8"}},
        Case{"a UTF-8 name ending with a dot",
             [] { return packtest::PackUtf8({E("\xD0\x94\xD0\xBE\xD0\xBC.\\a.exe", "x", true)}); },
             1,
             {kError + "entry 1 at offset 1070 (\"\xD0\x94\xD0\xBE\xD0\xBC.\\a.exe\"): the name has a level that ends with a "
                       "dot or a space (\"\xD0\x94\xD0\xBE\xD0\xBC.\"), which Windows drops, so the stub refuses it"}},
        Case{"a device name with a superscript digit in UTF-8",
             [] { return packtest::PackUtf8({E("a.exe", "x", true), E("com\xC2\xB9.log")}); },
             1,
             {kError + "entry 2 at offset 1097 (\"com\xC2\xB9.log\"): the name has a level that is a device name "
                       "reserved by Windows (\"com\xC2\xB9.log\")"}},
        Case{"UTF-8 names differing only in case",
             [] { return packtest::PackUtf8({E("\xC3\x89t\xC3\xA9.txt", "x", true), E("\xC3\xA9T\xC3\x89.txt")}); },
             1,
             {kError + "entry 2 at offset 1101 (\"\xC3\xA9T\xC3\x89.txt\") and entry 1 at offset 1070 "
                       "(\"\xC3\x89t\xC3\xA9.txt\") differ only in letter case"}},
        Case{"no executable", [] { return packtest::ToBytes("just text"); }, 1, {kError + "not a Windows executable"}},
        Case{"a bare stub",
             [] { return packtest::MakeStub(); },
             1,
             {kError + "holds no runpack payload (the file ends where its executable image ends, at offset 1024)"}}));

class VerifyTest : public packtest::ScratchTest {};

// A distributable whose names are UTF-8 says so itself.
TEST_F(VerifyTest, Utf8NamesAreUtf8WhateverTheCodePageGiven) {
  packtest::WriteFileBytes(dir / "f.exe", packtest::PackUtf8({E("\xE4\xB9\x97\\\xD2\xBB.exe", "x", true)}));
  for (const char* page : {"1252", "936"}) {
    const packtest::CliResult r = packtest::RunCli({"verify", "--codepage", page, "f.exe"}, dir);
    EXPECT_EQ(r.status, 0) << page << r.err;
    EXPECT_EQ(r.err, "") << page;
  }
}

TEST_F(VerifyTest, NamesAreCheckedInTheCodePageGiven) {
  packtest::WriteFileBytes(dir / "f.exe", Pack({E("\x81\x40\\\xD2\xBB.exe", "x", true)}));  // 丂\一.exe in GBK
  const packtest::CliResult gbk = packtest::RunCli({"verify", "--codepage", "936", "f.exe"}, dir);
  EXPECT_EQ(gbk.status, 0) << gbk.err;
  const packtest::CliResult latin = packtest::RunCli({"verify", "f.exe"}, dir);
  EXPECT_EQ(latin.status, 1);
  EXPECT_NE(latin.err.find("the byte 0x81 is no character in code page 1252"), std::string::npos) << latin.err;
}

// What extraction makes of each finding depends on these flags.
TEST_F(VerifyTest, FindingsTellWhatTheStubRefusesFromWhatWindowsCannotHold) {
  struct Expect {
    const char* what;
    Bytes file;
    const char* text;
    runpack::Finding::Severity severity;
    bool stubRefuses, nameRule;
  };
  const std::vector<Expect> table = {
      {"checksum", Damaged([](Bytes& b) { b[kFirst + 17 + 8] ^= 1; }), "checksum mismatch", runpack::Finding::kError,
       true, false},
      {"leaving", Pack({E("a\\..\\..\\b", "x", true)}), "leads outside", runpack::Finding::kError, true, false},
      {"no data", Pack({E("a", "", true)}), "no entry holds any data", runpack::Finding::kError, true, false},
      {"reserved", Pack({E("nul.txt", "x", true)}), "reserved", runpack::Finding::kError, false, true},
      {"duplicate", Pack({E("a", "x", true), E("A")}), "letter case", runpack::Finding::kError, false, true},
      {"no run", Pack({E("a")}), "no entry is marked", runpack::Finding::kError, false, false},
      {"percent", Pack({E("a%b%", "x", true)}), "has '%' in its name", runpack::Finding::kError, true, false},
      {"two runs", Pack({E("a", "x", true), E("b", "y", true)}), "the stub runs the last", runpack::Finding::kWarning,
       false, false},
      {"signature", Damaged([](Bytes& b) { b.push_back(1); }), "1 byte after the payload", runpack::Finding::kNote,
       false, false},
      // What the stub holds a UTF-8 name to, it refuses.
      {"not UTF-8", packtest::PackUtf8({E("\xFF", "x", true)}), "not strict UTF-8", runpack::Finding::kError, true,
       false},
      {"UTF-8 trailing space", packtest::PackUtf8({E("\xC3\xA9 ", "x", true)}), "ends with a dot or a space",
       runpack::Finding::kError, true, false},
      {"UTF-8 device", packtest::PackUtf8({E("\xC3\xA9", "x", true), E("AUX")}), "device name",
       runpack::Finding::kError, true, false},
      {"UTF-8 duplicate", packtest::PackUtf8({E("\xD0\x94", "x", true), E("\xD0\xB4")}), "letter case",
       runpack::Finding::kError, false, true},
  };
  const fs::path file = dir / "f.exe";
  for (const Expect& e : table) {
    SCOPED_TRACE(e.what);
    packtest::WriteFileBytes(file, e.file);
    bool found = false;
    for (const runpack::Finding& f : runpack::Examine(runpack::ReadDistributable(file), 1252)) {
      if (f.text.find(e.text) == std::string::npos) continue;
      found = true;
      EXPECT_EQ(f.severity, e.severity) << f.text;
      EXPECT_EQ(f.stubRefuses, e.stubRefuses) << f.text;
      EXPECT_EQ(f.nameRule, e.nameRule) << f.text;
    }
    EXPECT_TRUE(found) << e.text;
  }
}

}  // namespace
