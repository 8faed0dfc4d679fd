// The resources of built distributables, read back with readers of their own
// (Python's pefile through read_resources.py, and icoutils' wrestool) and
// compared byte for byte with where they came from: the program to run, an
// .ico file, the options; and the image checksum as pefile computes it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pack/packer.h"
#include "pack/image/pe_image.h"
#include "pack/image/resources.h"
#include "repeated_images.h"
#include "support.h"

namespace packtest {
namespace {

namespace res = runpack::res;

std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string Hex(std::string_view text) { return Hex(ToBytes(text)); }

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// What pefile reads from an executable.
struct Facts {
  std::uint32_t storedChecksum = 0, computedChecksum = 0;
  std::map<std::string, std::string> fixed;    // FileVersion -> "1.2.3.4"
  std::map<std::string, std::string> strings;  // of every string table, values in hex
  std::vector<std::string> icons;              // "WxH BITS DATAHEX", in group order
  std::map<std::string, std::string> texts;    // string-table strings, in hex
  std::string manifest;                        // hex
};

Facts ReadFacts(const fs::path& file) {
  const CliResult r = RunProgram("/usr/bin/python3", {RUNPACK_READ_RESOURCES, file.string()}, file.parent_path());
  EXPECT_EQ(r.status, 0) << "read_resources.py " << file << ": " << r.err;
  Facts f;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string kind, a, b, c, d, e;
    in >> kind >> a >> b >> c >> d >> e;
    if (kind == "checksum") {
      f.storedChecksum = std::uint32_t(std::stoul(a));
      f.computedChecksum = std::uint32_t(std::stoul(b));
    } else if (kind == "fixed") {
      f.fixed[a] = b;
    } else if (kind == "string") {
      f.strings[Unhex(b)] = c == "-" ? "" : c;
    } else if (kind == "icon") {
      f.icons.push_back(b + "x" + c + " " + d + " " + e);
    } else if (kind == "text") {
      f.texts[a] = b == "-" ? "" : b;
    } else if (kind == "manifest") {
      f.manifest = a;
    }
  }
  return f;
}

class ResourcesBuildTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    fs::create_directories(dir / "in");
    fs::copy_file(RUNPACK_HELLO_EXE, dir / "in" / "hello.exe");
    WriteFileText(dir / "in" / "greeting.txt", "hello from the payload\r\n");
    WriteFileBytes(dir / "stub.exe", Bytes(runpack::EmbeddedStub().begin(), runpack::EmbeddedStub().end()));
    WriteFileBytes(dir / "icon.ico", SampleIco());
  }

  runpack::BuildOptions Options(const std::string& output = "out.exe") {
    runpack::BuildOptions o;
    o.output = dir / output;
    o.run = "hello.exe";
    o.inputs = {dir / "in"};
    o.stubImage = runpack::EmbeddedStub();
    o.warn = [this](const std::string& w) { warnings.push_back(w); };
    return o;
  }

  // Builds, and checks what every build must: the checksum is the one pefile
  // computes, and the payload reads back whole where the image ends.
  Facts Build(const runpack::BuildOptions& o) {
    runpack::BuildDistributable(o);
    const Facts f = ReadFacts(o.output);
    EXPECT_EQ(f.storedChecksum, f.computedChecksum);
    EXPECT_NE(f.storedChecksum, 0u);
    const runpack::Distributable d = runpack::ReadDistributable(o.output);
    EXPECT_TRUE(runpack::FindProblems(d, runpack::kDefaultCodePage).empty());
    EXPECT_EQ(d.entries.size(), 2u);
    return f;
  }

  std::vector<std::string> warnings;
};

TEST_F(ResourcesBuildTest, TheProgramsIconAndVersionAreTakenByDefault) {
  const Facts hello = ReadFacts(dir / "in" / "hello.exe"), stub = ReadFacts(dir / "stub.exe");
  ASSERT_EQ(hello.icons.size(), 4u) << "hello.exe has an icon of four images, one of them PNG";
  ASSERT_EQ(hello.strings.at("FileVersion"), Hex("1.2.3.4"));
  const Facts out = Build(Options());
  EXPECT_EQ(out.icons, hello.icons);
  EXPECT_EQ(out.strings, hello.strings);
  EXPECT_EQ(out.fixed, hello.fixed);
  EXPECT_EQ(out.texts, (std::map<std::string, std::string>{{"65441", Hex("Hello")}, {"65442", Hex("Hello")}}))
      << "the credit line and the box's caption are the program's ProductName";
  EXPECT_EQ(out.manifest, stub.manifest) << "the manifest stays the stub's";
  EXPECT_TRUE(warnings.empty());

  // Byte for byte the same when built again.
  Build(Options("again.exe"));
  EXPECT_EQ(ReadFileBytes(dir / "out.exe"), ReadFileBytes(dir / "again.exe"));
}

TEST_F(ResourcesBuildTest, ASixtyFourBitProgramsIconAndVersionAreTakenToo) {
  res::Tree tree;
  res::SetIcon(tree, res::ParseIcoFile(SampleIco()), 0x409);
  res::VersionNode version = res::EmptyVersion();
  res::SetVersionString(version, "FileVersion", "6.4.0.1");
  res::SetVersionString(version, "CompanyName", "sixty-four bits");
  tree[res::Key{res::Number(res::kVersion), res::Number(1), 0x409}] = res::EncodeVersion(version);
  ImageShape shape;
  shape.plus = true;
  shape.section = res::EncodeTree(tree, kImageSectionRva);
  WriteFileBytes(dir / "in64" / "app64.exe", MakeImage(shape));
  WriteFileText(dir / "in64" / "data.txt", "data");
  const Facts program = ReadFacts(dir / "in64" / "app64.exe");
  ASSERT_EQ(program.icons.size(), 3u);
  ASSERT_EQ(program.strings.at("CompanyName"), Hex("sixty-four bits"));

  runpack::BuildOptions o = Options();
  o.run = "app64.exe";
  o.inputs = {dir / "in64"};
  const Facts out = Build(o);
  EXPECT_EQ(out.icons, program.icons);
  EXPECT_EQ(out.strings, program.strings);
  EXPECT_EQ(out.fixed.at("FileVersion"), "6.4.0.1");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ResourcesBuildTest, StubResourcesKeepTheStubsAndOnlyTheChecksumChanges) {
  runpack::BuildOptions o = Options();
  o.resources.stubResources = true;
  const Facts out = Build(o), stub = ReadFacts(dir / "stub.exe");
  EXPECT_EQ(out.icons, stub.icons);
  EXPECT_EQ(out.strings, stub.strings);
  const Bytes stubBytes(runpack::EmbeddedStub().begin(), runpack::EmbeddedStub().end());
  EXPECT_EQ(HeadWithoutChecksum(ReadFileBytes(dir / "out.exe"), stubBytes), stubBytes);
}

TEST_F(ResourcesBuildTest, AnIconFileGivesEveryImageAsItIs) {
  runpack::BuildOptions o = Options();
  o.resources.icon = dir / "icon.ico";
  const Facts out = Build(o);
  EXPECT_EQ(out.icons, (std::vector<std::string>{"16x16 32 " + Hex(Dib(16, 0x11)), "32x32 32 " + Hex(Dib(32, 0x22)),
                                                 "256x256 32 " + Hex(Png(256))}));
  EXPECT_EQ(out.strings, ReadFacts(dir / "in" / "hello.exe").strings) << "the version is still the program's";
  // wrestool, a reader of its own, finds the same images under the numbers the group gives.
  const std::vector<Bytes> images = {Dib(16, 0x11), Dib(32, 0x22), Png(256)};
  for (std::size_t i = 0; i < images.size(); ++i) {
    const CliResult r = RunProgram("wrestool", {"-x", "--raw", "-t", "3", "-n", std::to_string(i + 1), "out.exe"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ToBytes(r.out), images[i]) << "image " << i + 1;
  }
}

TEST_F(ResourcesBuildTest, AnIconFromAnExecutableIsItsFirstGroup) {
  runpack::BuildOptions o = Options();
  o.resources.stubResources = true;
  o.resources.icon = dir / "in" / "hello.exe";
  const Facts out = Build(o);
  EXPECT_EQ(out.icons, ReadFacts(dir / "in" / "hello.exe").icons);
  EXPECT_EQ(out.strings, ReadFacts(dir / "stub.exe").strings);
}

TEST_F(ResourcesBuildTest, VersionStringsStartFromTheProgramsOrElseTheStubs) {
  struct Case {
    const char* what;
    bool stubResources;
    const char* baseFrom;
  };
  for (const Case c : {Case{"program's", false, "in/hello.exe"}, Case{"stub's", true, "stub.exe"}}) {
    SCOPED_TRACE(c.what);
    runpack::BuildOptions o = Options();
    o.resources.stubResources = c.stubResources;
    o.resources.versionInfo = {"FileVersion=3.4.5.6", "productname=Hällo Ünïcode ✓", "Comments=packed",
                               "Comments=packed twice", "Build Host=ci-7", "FileDescription="};
    const Facts out = Build(o), base = ReadFacts(dir / c.baseFrom);
    std::map<std::string, std::string> expected = base.strings;
    expected["FileVersion"] = Hex("3.4.5.6");
    expected["ProductName"] = Hex("Hällo Ünïcode ✓");
    expected["Comments"] = Hex("packed twice");
    expected["Build Host"] = Hex("ci-7");
    expected.erase("FileDescription");
    EXPECT_EQ(out.strings, expected);
    EXPECT_EQ(out.fixed.at("FileVersion"), "3.4.5.6");
    // The stub has no version information of its own: its product version is all zeros.
    EXPECT_EQ(out.fixed.at("ProductVersion"), base.fixed.count("ProductVersion") ? base.fixed.at("ProductVersion") : "0.0.0.0");
  }
}

// The credit line (string 65441) and the error box's caption (string 65442) name the product
// that the distributable's version information names, and nothing of runpack's stands in:
// a program without version information gives no version resource, credit or caption at all.
TEST_F(ResourcesBuildTest, TheCreditAndTheBoxCaptionNameTheProduct) {
  fs::create_directories(dir / "plain");
  fs::copy_file(RUNPACK_PLAIN_EXE, dir / "plain" / "plain.exe");
  const std::string longName(130, 'n');
  struct Case {
    const char* what;
    bool plain;  // the program to run has no version information
    std::vector<std::string> versionInfo;
    std::optional<std::string> credit;
    bool stubResources;
    std::map<std::string, std::string> texts;  // string id -> UTF-8
    bool version;  // the distributable has version information
  } cases[] = {
      {"the program's names", false, {}, std::nullopt, false, {{"65441", "Hello"}, {"65442", "Hello"}}, true},
      // Beyond ASCII the credit names its font's character set too (string 65443): GB2312 here.
      {"a credit of its own", false, {}, "made here ✓ 日本", false,
       {{"65441", "made here ✓ 日本"}, {"65442", "Hello"}, {"65443", "\xC2\x86"}}, true},
      {"a credit in Cyrillic", false, {}, "Яндекс", false,
       {{"65441", "Яндекс"}, {"65442", "Hello"}, {"65443", "\xC3\x8C"}}, true},  // 204
      {"no ProductName: the company", false, {"ProductName="}, std::nullopt, false, {{"65441", "runpack examples"}}, true},
      {"neither name", false, {"ProductName=", "CompanyName="}, std::nullopt, false, {}, true},
      {"no version information", true, {}, std::nullopt, false, {}, false},
      {"only what is set", true, {"ProductName=Ünï 製品"}, std::nullopt, false,
       {{"65441", "Ünï 製品"}, {"65442", "Ünï 製品"}, {"65443", "\xC2\x88"}}, true},  // Big5
      {"a long name, cut to the buffer", true, {"ProductName=" + longName}, std::nullopt, false,
       {{"65441", longName.substr(0, 127)}, {"65442", longName.substr(0, 127)}}, true},
      {"the stub's resources", false, {}, std::nullopt, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runpack::BuildOptions o = Options();
    if (c.plain) {
      o.inputs = {dir / "plain"};
      o.run = "plain.exe";
    }
    o.resources.versionInfo = c.versionInfo;
    o.resources.credit = c.credit;
    o.resources.stubResources = c.stubResources;
    runpack::BuildDistributable(o);
    const Facts out = ReadFacts(o.output);
    std::map<std::string, std::string> texts;
    for (const auto& [id, text] : c.texts) texts[id] = Hex(text);
    EXPECT_EQ(out.texts, texts);
    EXPECT_EQ(!out.fixed.empty(), c.version);
    if (c.plain) {
      std::map<std::string, std::string> strings;
      for (const std::string& setting : c.versionInfo)
        strings[setting.substr(0, setting.find('='))] = Hex(setting.substr(setting.find('=') + 1));
      EXPECT_EQ(out.strings, strings) << "only what --version-info sets";
    }
    const runpack::Distributable d = runpack::ReadDistributable(o.output);
    ASSERT_TRUE(d.image);
    EXPECT_EQ(d.image->credit, c.texts.count("65441") ? std::optional<std::string>(c.texts.at("65441")) : std::nullopt);
    EXPECT_EQ(d.image->caption, c.texts.count("65442") ? std::optional<std::string>(c.texts.at("65442")) : std::nullopt);
  }
  EXPECT_TRUE(warnings.empty());
}

// A font for a text is asked for in a character set whose fonts have its glyphs.
TEST(FontCharset, TheCharacterSetFollowsTheScriptAndTheCodePagesThatHoldTheText) {
  struct Case {
    const char* text;
    int charset;
  } cases[] = {
      {"Example Ltd", 0},           {"Ünïcode Straße", 0},       {"Česká spořitelna", 238},
      {"Łódź Software", 238},       {"Яндекс", 204},              {"Ελληνικά", 161},
      {"Türkçe Yazılım", 162},      {"Šiaulių bankas", 186},      {"Tiếng Việt", 163},
      {"עברית", 177},               {"العربية", 178},             {"ภาษาไทย", 222},
      {"日本語のソフト", 128},       {"ｶﾀｶﾅ", 128},                {"한국어 소프트웨어", 129},
      {"简体中文", 134},            {"繁體中文", 136},            {"製品", 136},  // 制 in Simplified
      {"中文 ✓ 软件", 134},  // the check mark is in no Chinese code page: the Han characters decide
      {"Привет 日本語の", 128},      // no one code page holds both: the Japanese font
      {"Ελληνικά Яндекс", 1},       // nor these: the system's own
  };
  for (const Case& c : cases) EXPECT_EQ(runpack::FontCharsetFor(c.text), c.charset) << c.text;
}

TEST_F(ResourcesBuildTest, ManifestLevelAndCreditAreReplaced) {
  const std::string manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" "
      "manifestVersion=\"1.0\"><trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>"
      "<requestedExecutionLevel level=\"highestAvailable\"/></requestedPrivileges></security></trustInfo></assembly>\n";
  WriteFileText(dir / "app.manifest", manifest);
  runpack::BuildOptions o = Options();
  o.resources.manifest = dir / "app.manifest";
  o.resources.credit = "Ünïcode Ltd";
  Facts out = Build(o);
  EXPECT_EQ(out.manifest, Hex(manifest));
  EXPECT_EQ(out.texts.at("65441"), Hex("Ünïcode Ltd"));
  runpack::Distributable d = runpack::ReadDistributable(dir / "out.exe");
  ASSERT_TRUE(d.image);
  EXPECT_EQ(d.image->executionLevel, "highestAvailable");
  EXPECT_EQ(d.image->credit, "Ünïcode Ltd");

  o = Options();
  o.resources.requireAdmin = true;
  out = Build(o);
  const std::string stubManifest = ReadFacts(dir / "stub.exe").manifest;
  EXPECT_NE(out.manifest, stubManifest);
  d = runpack::ReadDistributable(dir / "out.exe");
  EXPECT_EQ(d.image->executionLevel, "requireAdministrator");
}

TEST_F(ResourcesBuildTest, ListShowsIconsVersionAndLevel) {
  runpack::BuildDistributable(Options());
  const std::string listing =
      runpack::FormatListing(runpack::ReadDistributable(dir / "out.exe"), runpack::kDefaultCodePage);
  for (const char* line : {"Icon: 256x256 PNG, 48x48 32-bit, 32x32 32-bit, 16x16 32-bit\n",
                           "Version: file 1.2.3.4, product 1.2.0.0\n", "  CompanyName: runpack examples\n",
                           "  ProductVersion: 1.2\n", "Execution level: asInvoker\n", "Credit: Hello\n",
                           "Error box caption: Hello\n"})
    EXPECT_NE(listing.find(line), std::string::npos) << line << "in\n" << listing;
  const nlohmann::json json = nlohmann::json::parse(
      runpack::FormatListingJson(runpack::ReadDistributable(dir / "out.exe"), runpack::kDefaultCodePage, {}));
  EXPECT_EQ(json["image"]["icons"][0], "256x256 PNG") << json;
  EXPECT_EQ(json["image"]["icons"][1], "48x48 32-bit") << json;
  EXPECT_EQ(json["image"]["versionStrings"]["FileVersion"], "1.2.3.4") << json;
  EXPECT_EQ(json["image"]["credit"], "Hello") << json;
  EXPECT_EQ(json["image"]["caption"], "Hello") << json;
}

TEST_F(ResourcesBuildTest, VerifyWarnsOfAWrongChecksumAndFailsOnDamagedResources) {
  runpack::BuildDistributable(Options());
  const Bytes good = ReadFileBytes(dir / "out.exe");
  const std::uint32_t at = runpack::pe::ChecksumOffset(good);
  auto findings = [&](const Bytes& file) {
    WriteFileBytes(dir / "changed.exe", file);
    std::vector<std::string> out;
    for (const runpack::Finding& f : runpack::Examine(runpack::ReadDistributable(dir / "changed.exe"), 1252))
      out.push_back(std::string(f.severity == runpack::Finding::kError ? "error: " : f.severity == runpack::Finding::kWarning ? "warning: " : "note: ") + f.text);
    return out;
  };
  std::vector<std::string> found = findings(good);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rfind("note: image checksum 0x", 0), 0u) << found[0];

  Bytes wrongSum = good;
  wrongSum[at] ^= 1;
  found = findings(wrongSum);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rfind("warning: the image checksum in the PE header is 0x", 0), 0u) << found[0];

  // A signature after the payload, and the checksum a signing tool puts in
  // for the whole file.
  Bytes signedFile = good;
  signedFile.insert(signedFile.end(), {0x30, 0x82, 0x01, 0x00, 0x7F, 0x7F, 0x7F});
  runpack::pe::SetChecksum(signedFile, runpack::pe::ImageChecksum(signedFile, at));
  found = findings(signedFile);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].rfind("note: image checksum 0x", 0), 0u) << found[0];
  EXPECT_EQ(found[1].rfind("note: 7 bytes after the payload", 0), 0u) << found[1];

  // The new resource directory's first entry pointed far away.
  const runpack::pe::Headers h = *runpack::pe::ReadHeaders(runpack::pe::ReadFromMemory(good));
  const std::uint64_t root = *h.FileOffset(h.Directory(runpack::pe::kResourceDirectory).rva, 16);
  Bytes damaged = good;
  damaged[root + 16 + 6] = 0x70;
  found = findings(damaged);
  ASSERT_GE(found.size(), 1u);
  EXPECT_EQ(found[0].rfind("error: the resources cannot be read: the resources are damaged", 0), 0u) << found[0];
}

TEST_F(ResourcesBuildTest, BadInputIsRefusedNamingTheFileAndNothingIsWritten) {
  const Bytes ico = SampleIco();
  WriteFileBytes(dir / "cut.ico", Bytes(ico.begin(), ico.end() - 10));
  WriteFileText(dir / "text.ico", "not an icon at all");
  WriteFileText(dir / "bad.manifest", "<assembly><trustInfo></assembly>");
  struct Case {
    const char* what;
    std::function<void(runpack::ResourceOptions&)> set;
    std::string says;
  };
  const std::string d = dir.string() + "/";
  const Case cases[] = {
      {"truncated .ico", [&](auto& r) { r.icon = dir / "cut.ico"; }, d + "cut.ico: image 3 of the icon file is cut short"},
      {"no .ico", [&](auto& r) { r.icon = dir / "text.ico"; }, d + "text.ico: the icon file is not an icon directory"},
      {"missing .ico", [&](auto& r) { r.icon = dir / "none.ico"; }, d + "none.ico: cannot open"},
      {"PE without icon", [](auto& r) { r.icon = RUNPACK_PLAIN_EXE; },
       std::string(RUNPACK_PLAIN_EXE) + ": this executable has no icon group"},
      {"no =", [](auto& r) { r.versionInfo = {"FileVersion"}; }, "--version-info \"FileVersion\": give KEY=VALUE"},
      {"empty key", [](auto& r) { r.versionInfo = {"=1"}; }, "--version-info \"=1\": the key is empty"},
      {"bad version", [](auto& r) { r.versionInfo = {"ProductVersion=1.2.x"}; },
       "--version-info \"ProductVersion=1.2.x\": ProductVersion \"1.2.x\" is no version"},
      {"not XML", [&](auto& r) { r.manifest = dir / "bad.manifest"; },
       d + "bad.manifest: not well-formed XML: line 1: </assembly> closes <trustInfo>"},
      {"manifest and level", [&](auto& r) { r.manifest = dir / "bad.manifest"; r.requireAdmin = true; },
       "--require-admin changes the built-in manifest"},
      {"credit too long", [](auto& r) { r.credit = std::string(128, 'x'); }, "128 UTF-16 units; the window shows at most 127"},
      {"credit too long in pairs", [](auto& r) { for (int i = 0; i < 64; ++i) *(r.credit = r.credit.value_or("")) += "𝄞"; },
       "128 UTF-16 units; the window shows at most 127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runpack::BuildOptions o = Options();
    c.set(o.resources);
    try {
      runpack::BuildDistributable(o);
      ADD_FAILURE() << "built";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(FolderContents(dir), (std::vector<std::string>{"bad.manifest", "cut.ico", "icon.ico", "in", "stub.exe", "text.ico"}));
  }

}

// Inputs of about 300 KB that name one image of 256 KiB a thousand times:
// copied each time, they took gigabytes. Each image is read and kept once, or
// the input is refused first; either way the packer stays within 256 MiB.
TEST_F(ResourcesBuildTest, OneImageNamedAThousandTimesIsReadOnce) {
  const Bytes image = LargePng(256 << 10);
  WriteFileBytes(dir / "repeats.ico", IcoNamingOneImage(1000, image));
  WriteFileBytes(dir / "group.exe", ProgramNamingOneImage(Repeat::kGroupEntry, 1000, image));
  WriteFileBytes(dir / "entry.exe", ProgramNamingOneImage(Repeat::kDataEntry, 1000, image));
  WriteFileBytes(dir / "data.exe", ProgramNamingOneImage(Repeat::kData, 1000, image));
  const std::string group = "the icon group names icon 1 twice", entry = "two of them share the data entry",
                    data = "they would take more than the file's";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<std::string> build = {"build", "-o", "out.exe", "--run", "hello.exe"};
  const auto with = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  };
  const Case cases[] = {
      // An icon that is asked for is refused ...
      {with(build, {"--icon", "repeats.ico", "in"}), 1, "repeats.ico: image 2 of the icon file repeats image 1"},
      {with(build, {"--icon", "group.exe", "in"}), 1, "group.exe: " + group},
      {with(build, {"--icon", "entry.exe", "in"}), 1, "entry.exe: the resources are damaged: " + entry},
      {with(build, {"--icon", "data.exe", "in"}), 1, "data.exe: the resources are damaged: " + data},
      // ... the program's own is left for the stub's, with a warning ...
      {{"build", "-o", "out.exe", "--run", "group.exe", "group.exe"}, 0,
       "group.exe: its icon and version information cannot be read (" + group},
      {{"build", "-o", "out.exe", "--run", "entry.exe", "entry.exe"}, 0, entry},
      // ... and a distributable that carries such resources fails list and verify.
      {{"list", "group-stub.exe"}, 1, "Resources: cannot be read: " + group},
      {{"verify", "group-stub.exe"}, 1, "the resources cannot be read: " + group},
      {{"list", "entry-stub.exe"}, 1, entry},
      {{"verify", "entry-stub.exe"}, 1, entry},
      {{"verify", "data-stub.exe"}, 1, data},
  };
  // The stub's own resources go into the distributable as they are.
  for (const char* stub : {"group", "entry", "data"}) {
    const CliResult r = RunCli({"build", "-q", "-o", std::string(stub) + "-stub.exe", "--stub", std::string(stub) + ".exe",
                                "--stub-resources", "--run", "hello.exe", "in"},
                               dir);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[c.args.size() - 2] + " " + c.args.back());
    fs::remove(dir / "out.exe");
    const CliResult r = RunCliWithin(256, c.args, dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << r.err << r.out;
    if (c.args.front() == "build" && c.status != 0) EXPECT_FALSE(fs::exists(dir / "out.exe"));
    std::error_code missing;
    if (c.status == 0) EXPECT_LT(fs::file_size(dir / "out.exe", missing), 2u << 20) << missing.message();
  }
}

// An allocation that fails is said as such, like any other failure, and
// leaves no output behind.
TEST_F(ResourcesBuildTest, RunningOutOfMemoryIsOneCleanError) {
  if (!kAddressSpaceLimited) GTEST_SKIP() << "a sanitizer's reservations leave no room for a limit";
  {
    std::ofstream(dir / "large.ico").put('\0');
  }
  fs::resize_file(dir / "large.ico", 60u << 20);  // read whole before it is parsed
  const CliResult r = RunCliWithin(48, {"build", "-o", "out.exe", "--run", "hello.exe", "--icon", "large.ico", "in"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "runpack: error: out of memory\n");
  EXPECT_FALSE(fs::exists(dir / "out.exe"));
  EXPECT_EQ(FolderContents(dir), (std::vector<std::string>{"icon.ico", "in", "large.ico", "stub.exe"}));
}

TEST_F(ResourcesBuildTest, TheCommandLineTakesEveryOption) {
  WriteFileText(dir / "app.manifest", "<assembly/>");
  const CliResult r = RunCli({"build", "-q", "-o", "cli.exe", "--run", "hello.exe", "--icon", "icon.ico",
                              "--version-info", "FileVersion=4.5", "--version-info=Comments=by the command line",
                              "--manifest", "app.manifest", "--credit", "made here", "in"},
                             dir);
  ASSERT_EQ(r.status, 0) << r.err;
  runpack::BuildOptions o = Options("library.exe");
  o.resources.icon = dir / "icon.ico";
  o.resources.versionInfo = {"FileVersion=4.5", "Comments=by the command line"};
  o.resources.manifest = dir / "app.manifest";
  o.resources.credit = "made here";
  runpack::BuildDistributable(o);
  EXPECT_EQ(ReadFileBytes(dir / "cli.exe"), ReadFileBytes(dir / "library.exe"));

  const CliResult listed = RunCli({"list", "cli.exe"}, dir);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("Icon: 16x16 32-bit, 32x32 32-bit, 256x256 PNG\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  Comments: by the command line\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Execution level: none named\n"), std::string::npos) << listed.out;
  const CliResult verified = RunCli({"verify", "cli.exe"}, dir);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("image checksum 0x"), std::string::npos) << verified.out;

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"--version-info", "FileVersion"}, 2, "--version-info \"FileVersion\": give KEY=VALUE"},
      {{"--version-info", "FileVersion=1.x"}, 2, "is no version"},
      {{"--manifest", "app.manifest", "--require-admin"}, 2, "--require-admin changes the built-in manifest"},
      {{"--icon", "in/greeting.txt"}, 1, "in/greeting.txt: the icon file is not an icon directory"},
      {{"--icon", "none.ico"}, 1, "none.ico: cannot open"},
      {{"--credit", std::string(128, 'x')}, 1, "the window shows at most 127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    std::vector<std::string> args{"build", "-o", "bad.exe", "--run", "hello.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("in");
    const CliResult bad = RunCli(args, dir);
    EXPECT_EQ(bad.status, c.status) << bad.err;
    EXPECT_NE(bad.err.find(c.says), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(dir / "bad.exe"));
  }
}

}  // namespace
}  // namespace packtest
