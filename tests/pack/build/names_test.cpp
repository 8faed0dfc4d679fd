// Host names to the names the stub hands to Windows.
#include <gtest/gtest.h>

#include <algorithm>

#include "pack/packer.h"
#include "support.h"

namespace {

struct Accepted {
  const char* host;
  int codePage;
  std::string stored;
};
void PrintTo(const Accepted& c, std::ostream* os) {
  *os << "\"" << packtest::Escaped(c.host) << "\" in " << c.codePage;
}

class NameAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(NameAccepted, IsStoredAs) {
  const Accepted& c = GetParam();
  std::string stored;
  ASSERT_NO_THROW(stored = runpack::ToStoredName(c.host, c.codePage)) << c.host;
  EXPECT_EQ(stored, c.stored) << c.host;
  // And it reads back as it was written, with backslashes.
  std::string back = c.host;
  std::replace(back.begin(), back.end(), '/', '\\');
  EXPECT_EQ(runpack::StoredNameToUtf8(stored, c.codePage), back);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameAccepted,
    ::testing::Values(Accepted{"a.txt", 1252, "a.txt"},                       //
                      Accepted{"bin/sub/app.exe", 1252, "bin\\sub\\app.exe"},  //
                      Accepted{"caf\xC3\xA9 \xE2\x82\xAC.txt", 1252, "caf\xE9 \x80.txt"},
                      Accepted{".hidden", 1252, ".hidden"},
                      Accepted{"a..b", 1252, "a..b"},
                      Accepted{"CONSOLE.txt", 1252, "CONSOLE.txt"},
                      Accepted{"com10", 1252, "com10"},
                      Accepted{"lpt", 1252, "lpt"},
                      Accepted{"x.con", 1252, "x.con"},
                      Accepted{"\xC5\x81\xC3\xB3" "d\xC5\xBA.txt", 1250, "\xA3\xF3\x64\x9F.txt"},  // Łódź
                      Accepted{"\xD0\x9F\xD1\x80\xD0\xB8/\xD1\x8F", 1251, "\xCF\xF0\xE8\\\xFF"},  // При/я
                      // 乗 is 0x81 0x5C in GBK: its trail byte is no backslash.
                      Accepted{"\xE4\xB9\x97", 936, "\x81\x5C"},
                      Accepted{"\xE4\xB9\x97/\xE4\xB9\x97.txt", 936, "\x81\x5C\\\x81\x5C.txt"},
                      Accepted{"\xE4\xB8\x80.exe", 936, "\xD2\xBB.exe"},  // 一
                      // 纊 is FA 5C in Shift-JIS (an IBM extension kanji, lead bytes up to 0xFC),
                      // 黑 is FC 4B.
                      Accepted{"\xE7\xBA\x8A/\xE9\xBB\x91.txt", 932, "\xFA\x5C\\\xFC\x4B.txt"},
                      // UTF-8 names are stored as they are, in any script, but for the separators;
                      // a decomposed e and acute stays two characters.
                      Accepted{"Donn\xC3\xA9" "es/na\xC3\xAFve.txt", 65001, "Donn\xC3\xA9" "es\\na\xC3\xAFve.txt"},
                      Accepted{"\xD0\x94\xD0\xBE\xD0\xBC/\xD1\x84.txt", 65001, "\xD0\x94\xD0\xBE\xD0\xBC\\\xD1\x84.txt"},
                      Accepted{"\xE6\x95\xB0/\xE4\xB9\x97", 65001, "\xE6\x95\xB0\\\xE4\xB9\x97"},
                      Accepted{"\xF0\x9F\x98\x80.txt", 65001, "\xF0\x9F\x98\x80.txt"},
                      Accepted{"cafe\xCC\x81", 65001, "cafe\xCC\x81"},
                      Accepted{"a\xEF\xBC\x9A\xEF\xBC\x8E", 65001, "a\xEF\xBC\x9A\xEF\xBC\x8E"},  // full-width : and .
                      Accepted{"COM\xC2\xB4", 65001, "COM\xC2\xB4"},  // an acute accent is no digit
                      Accepted{"plain.txt", 65001, "plain.txt"}));

struct Refused {
  const char* host;
  int codePage;
  const char* because;  // a part of the message
};
void PrintTo(const Refused& c, std::ostream* os) {
  *os << "\"" << packtest::Escaped(c.host) << "\" in " << c.codePage;
}

class NameRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(NameRefused, WithAReason) {
  const Refused& c = GetParam();
  try {
    const std::string stored = runpack::ToStoredName(c.host, c.codePage);
    FAIL() << "\"" << c.host << "\" was accepted as \"" << stored << "\"";
  } catch (const runpack::Error& e) {
    EXPECT_NE(std::string(e.what()).find(c.because), std::string::npos)
        << "\"" << c.host << "\": " << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameRefused,
    ::testing::Values(Refused{"", 1252, "empty"},                             //
                      Refused{"/etc/passwd", 1252, "starts with a slash"},    //
                      Refused{"\\a", 1252, "backslash"},                      //
                      Refused{"a\\b", 1252, "backslash"},                     //
                      Refused{"c:x", 1252, "':'"},                            //
                      Refused{"a\x01z", 1252, "control character 0x01"},      //
                      Refused{"dir/a\x1F", 1252, "control character 0x1F"},   //
                      Refused{"..", 1252, "only of dots and spaces"},         //
                      Refused{"a/../b", 1252, "only of dots and spaces"},     //
                      Refused{". .", 1252, "only of dots and spaces"},        //
                      Refused{"a/./b", 1252, "only of dots and spaces"},      //
                      Refused{"a//b", 1252, "empty folder name"},             //
                      Refused{"a/", 1252, "empty folder name"},               //
                      Refused{"con", 1252, "reserved"},                       //
                      Refused{"Com1.txt", 1252, "reserved"},                  //
                      Refused{"a/NUL/b", 1252, "reserved"},                   //
                      Refused{"aux.tar.gz", 1252, "reserved"},                //
                      Refused{"prn", 1252, "reserved"},                       //
                      Refused{"lpt9", 1252, "reserved"},                      //
                      Refused{"nul .txt", 1252, "reserved"},                  //
                      Refused{"CONOUT$", 1252, "reserved"},                   //
                      Refused{"com\xC2\xB9", 1252, "reserved"},               // COM¹
                      Refused{"com0", 1252, "reserved"},                      //
                      Refused{"LPT0.log", 1252, "reserved"},                  //
                      Refused{"COM\xE2\x84\x96.txt", 1251, "reserved"},       // COM№: byte B9 there
                      Refused{"lpt\xC5\x82", 1250, "reserved"},               // LPTł: byte B3 there
                      Refused{"name.", 1252, "ends with a dot or a space"},   //
                      Refused{"name ", 1252, "ends with a dot or a space"},   //
                      Refused{"dir./x", 1252, "ends with a dot or a space"},  //
                      Refused{"a?b", 1252, "'?'"},                            //
                      Refused{"a*b", 1252, "'*'"},                            //
                      Refused{"a|b", 1252, "'|'"},                            //
                      Refused{"a<b>", 1252, "'<'"},                           //
                      Refused{"a\"b", 1252, "'\"'"},                          //
                      Refused{"\xFF.txt", 1252, "not valid UTF-8"},           //
                      Refused{"\xC0\xAF", 1252, "not valid UTF-8"},           // overlong '/'
                      Refused{"\xE6\x9C\x88.txt", 1252, "U+6708"},            // 月
                      Refused{"ok/\xC4\x80", 1251, "U+0100"},               // Ā has no Cyrillic form
                      Refused{"\xF0\x9F\x98\x80", 936, "U+1F600"},            // an emoji
                      Refused{"a.txt", 65000, "not supported"},
                      // UTF-8 names keep the same rules, held to their UTF-16 form.
                      Refused{"\xFF.txt", 65001, "not valid UTF-8"},            //
                      Refused{"\xED\xA0\x80", 65001, "not valid UTF-8"},        // a surrogate
                      Refused{"a\xC2\x85", 65001, "control character U+0085"},  //
                      Refused{"com\xC2\xB9", 65001, "reserved"},                // COM¹
                      Refused{"d\xC3\xA9j\xC3\xA0/LPT\xC2\xB3.x", 65001, "reserved"}, // LPT³
                      Refused{"\xD0\xB4\xD0\xBE\xD0\xBC.", 65001, "ends with a dot or a space"},
                      Refused{"\xE6\x95\xB0 /a", 65001, "ends with a dot or a space"},
                      Refused{"a/../\xE6\x95\xB0", 65001, "only of dots and spaces"},
                      Refused{"\xE6\x95\xB0:x", 65001, "':'"},
                      Refused{"a?\xE6\x95\xB0", 65001, "'?'"}));

TEST(NameRefusal, NamesTheHostNameInTheMessage) {
  try {
    runpack::ToStoredName("docs/\xE6\x9C\x88.txt", 1252);
    FAIL();
  } catch (const runpack::Error& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("docs/\xE6\x9C\x88.txt"), std::string::npos) << m;
    EXPECT_NE(m.find("code page 1252"), std::string::npos) << m;
  }
}

TEST(CharEnd, TakesTrailBytesOnlyInDoubleBytePages) {
  const std::uint8_t name[] = {0x81, 0x5C, 'a', 0xE0};
  EXPECT_EQ(runpack::CharEnd(936, name, 0, 4), 2);
  EXPECT_EQ(runpack::CharEnd(936, name, 2, 4), 3);
  EXPECT_EQ(runpack::CharEnd(936, name, 3, 4), 4);  // a lead byte at the end stands alone
  EXPECT_EQ(runpack::CharEnd(1252, name, 0, 4), 1);
  EXPECT_EQ(runpack::CharEnd(932, name, 0, 4), 2);
  const std::uint8_t katakana[] = {0xA0, 'x'};  // single-byte in Shift-JIS, a lead byte in GBK
  EXPECT_EQ(runpack::CharEnd(932, katakana, 0, 2), 1);
  EXPECT_EQ(runpack::CharEnd(936, katakana, 0, 2), 2);
  for (std::uint8_t lead : {0xF0, 0xFA, 0xFC}) {  // the user-defined and IBM extension rows of Shift-JIS
    const std::uint8_t extension[] = {lead, 0x5C};
    EXPECT_EQ(runpack::CharEnd(932, extension, 0, 2), 2) << int(lead);
  }
  const std::uint8_t pastTheLeads[] = {0xFD, 0x5C};
  EXPECT_EQ(runpack::CharEnd(932, pastTheLeads, 0, 2), 1);
}

// Two names are one file to Windows exactly when its upper-case table makes
// them equal: the capitals of the code page's letters, one to one, and no
// special casing (ß stays ß, the dotless i, the micro sign and the final sigma
// keep their own form). The stored bytes, in their code page.
TEST(CaseKey, NamesAreOneFileExactlyWhereWindowsFoldsThemTogether) {
  struct Case {
    const char* what;
    std::string a, b;
    int codePage;
    bool same;
  } cases[] = {
      {"ASCII", "Bin\\App.EXE", "bin\\APP.exe", 1252, true},
      {"ASCII apart", "a.txt", "b.txt", 1252, false},
      {"E acute", "\xC9.txt", "\xE9.txt", 1252, true},
      {"E acute and E grave", "\xC9.txt", "\xC8.txt", 1252, false},
      {"y with diaeresis, its capital elsewhere in the page", "\xFF", "\x9F", 1252, true},
      {"OE", "\x9C", "\x8C", 1252, true},
      {"sharp s and SS", "stra\xDF" "e", "STRASSE", 1252, false},
      {"sharp s and ss", "\xDF", "ss", 1252, false},
      {"Cyrillic De", "\xC4\xE0\xED\xED\xFB\xE5", "\xE4\xC0\xCD\xCD\xDB\xC5", 1251, true},  // Данные
      {"Cyrillic and Latin a", "\xE0", "a", 1251, false},
      {"Ukrainian Ge", "\xB4", "\xA5", 1251, true},
      {"L with stroke", "\xA3\xF3" "d\x9F", "\xB3\xD3" "D\x8F", 1250, true},  // Łódź, łÓDŹ
      {"Greek sigma", "\xD3", "\xF3", 1253, true},
      {"final sigma", "\xF2", "\xF3", 1253, false},
      {"micro sign and mu", "\xB5", "\xEC", 1253, false},
      {"Greek tonos", "\xA2", "\xDC", 1253, true},  // Ά, ά
      {"Turkish dotless i", "\xFD", "I", 1254, false},
      {"Turkish dotted capital I", "\xDD", "i", 1254, false},
      {"i in Turkish", "i", "I", 1254, true},
      {"Hebrew has no case", "\xE0", "\xC0", 1255, false},
      {"Vietnamese o with horn", "\xF5", "\xD5", 1258, true},
      {"Thai has no case", "\xA1", "\xC1", 874, false},
      {"full-width letters", "\x82\x81", "\x82\x60", 932, true},
      {"full-width and ASCII", "\x82\x60", "A", 932, false},
      {"Roman numerals", "\xFA\x40", "\x87\x54", 932, true},
      {"Greek in GBK", "\xA6\xC1", "\xA6\xA1", 936, true},
      {"Cyrillic in Korean", "\xAC\xD1", "\xAC\xA1", 949, true},
      {"two GBK characters whose trail bytes are A and a", "\x81\x41", "\x81\x61", 936, false},
      {"a letter after a GBK character", "\x81\x41Z", "\x81\x41z", 936, true},
      {"a byte 1252 lacks stays, the letter folds", "\x81\x41", "\x81\x61", 1252, true},
      {"two bytes 1252 lacks", "\x81", "\x8D", 1252, false},
      // UTF-8 names by the whole table of the plane.
      {"UTF-8 E acute", "\xC3\x89.txt", "\xC3\xA9.TXT", 65001, true},
      {"UTF-8 Cyrillic beside Latin", "\xD0\x94\xD0\xBE\xD0\xBC\\\xC3\xA9", "\xD0\xB4\xD0\x9E\xD0\x9C\\\xC3\x89", 65001, true},
      {"UTF-8 Armenian", "\xD5\xA1", "\xD4\xB1", 65001, true},
      {"UTF-8 Georgian Mkhedruli and Mtavruli", "\xE1\x83\x90", "\xE1\xB2\x90", 65001, true},
      {"UTF-8 alpha with ypogegrammeni, by its titlecase", "\xE1\xBE\xB3", "\xE1\xBE\xBC", 65001, true},
      {"UTF-8 sharp s and SS", "\xC3\x9F", "SS", 65001, false},
      {"UTF-8 dotless i", "\xC4\xB1", "I", 65001, false},
      {"UTF-8 Kelvin sign and K", "\xE2\x84\xAA", "k", 65001, false},
      {"UTF-8 CJK has no case", "\xE6\x95\xB0", "\xE6\x95\xB1", 65001, false},
      {"UTF-8 Deseret, beyond the plane, is not folded", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", 65001, false},
      {"UTF-8 composed and decomposed e acute", "\xC3\xA9", "e\xCC\x81", 65001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runpack::CaseKey(c.a, c.codePage) == runpack::CaseKey(c.b, c.codePage), c.same)
        << packtest::Escaped(c.a) << " " << packtest::Escaped(c.b);
    // Extraction compares the names as the host holds them, in UTF-8.
    const auto host = [&c](const std::string& stored) {
      std::string joined;
      for (const std::string& part : runpack::StoredNameToHostParts(stored, c.codePage)) joined += part + "/";
      return joined;
    };
    std::string a, b;
    try {
      a = host(c.a);
      b = host(c.b);
    } catch (const runpack::Error&) {
      continue;  // a byte the code page lacks
    }
    EXPECT_EQ(runpack::CaseKeyOfUtf8(a) == runpack::CaseKeyOfUtf8(b), c.same) << a << " " << b;
  }
}

TEST(StoredNameToUtf8, ShowsBytesTheCodePageLacks) {
  EXPECT_EQ(runpack::StoredNameToUtf8("a\x81z", 1252), "a\\x81z");  // 0x81 is undefined in 1252
  EXPECT_EQ(runpack::StoredNameToUtf8("a\x01", 1252), "a\\x01");
  EXPECT_EQ(runpack::StoredNameToUtf8("dir\\\xE9", 1252), "dir\\\xC3\xA9");
  EXPECT_EQ(runpack::StoredNameToUtf8("dir\\\xE9", 65001), "dir\\\\xE9") << "no UTF-8";
  EXPECT_EQ(runpack::StoredNameToUtf8("\xE6\x95\xB0\xE6\x95", 65001), "\xE6\x95\xB0\\xE6\\x95") << "cut short";
  EXPECT_EQ(runpack::StoredNameToUtf8("a\xC2\x9B", 65001), "a\\xC2\\x9B") << "a C1 control";
}

// In UTF-8 a separator is never a byte inside a character; bytes that start
// none stand alone.
TEST(CharEnd, TakesAWholeUtf8Character) {
  const std::uint8_t name[] = {0xE6, 0x95, 0xB0, '\\', 0xF0, 0x9F, 0x98, 0x80, 0xE6, 0x95, 0xFF};
  EXPECT_EQ(runpack::CharEnd(65001, name, 0, 11), 3);
  EXPECT_EQ(runpack::CharEnd(65001, name, 3, 11), 4);
  EXPECT_EQ(runpack::CharEnd(65001, name, 4, 11), 8);
  EXPECT_EQ(runpack::CharEnd(65001, name, 8, 11), 9) << "a sequence cut short";
  EXPECT_EQ(runpack::CharEnd(65001, name, 10, 11), 11);
}

TEST(CodePages, TheSupportedSet) {
  for (int page : {874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258})
    EXPECT_TRUE(runpack::IsSupportedCodePage(page)) << page;
  for (int page : {0, 437, 1249, 1259, 65001, -1252}) EXPECT_FALSE(runpack::IsSupportedCodePage(page)) << page;
}

}  // namespace
