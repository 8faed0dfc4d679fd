// The PE and resource formats the packer writes: the image checksum against
// the algorithm written out word by word, icon files, version blocks, string
// tables, manifests, and a resource section appended to the real stub.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "pack/packer.h"
#include "pack/image/pe_image.h"
#include "pack/image/resources.h"
#include "repeated_images.h"
#include "support.h"

namespace {

using packtest::Bytes;
namespace pe = runpack::pe;
namespace res = runpack::res;

// The checksum as MapFileAndCheckSum defines it: 16-bit little-endian words,
// the last odd byte padded with zero, the CheckSum field skipped, the carry
// folded back in after every word, plus the file's length.
std::uint32_t ReferenceChecksum(const Bytes& file, std::size_t checksumAt) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < file.size(); i += 2) {
    if (i == checksumAt || i == checksumAt + 2) continue;
    const std::uint32_t word = file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum + std::uint32_t(file.size());
}

Bytes Random(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(size);
  for (auto& x : b) x = std::uint8_t(random());
  return b;
}

TEST(ImageChecksum, MatchesTheWordByWordAlgorithm) {
  struct Case {
    const char* what;
    Bytes file;
    std::size_t checksumAt;
  };
  Bytes sumsToFfff(64, 0);
  sumsToFfff[10] = 0xFF;
  sumsToFfff[11] = 0xFF;  // one word 0xFFFF: the folded sum stays 0xFFFF, never 0
  Bytes twoFfff = sumsToFfff;
  twoFfff[20] = 0x01;  // 0xFFFF + 1 folds to 1
  const Case cases[] = {
      {"even length", Random(4096, 1), 216},
      {"odd length", Random(4097, 2), 216},
      {"a megabyte and a bit", Random((1 << 20) + 3, 3), 0xD8},
      {"all zero", Bytes(100, 0), 64},
      {"all 0xFF", Bytes(1001, 0xFF), 64},
      {"sums to 0xFFFF", sumsToFfff, 40},
      {"carry folds to 1", twoFfff, 40},
      {"checksum field at the end", Random(256, 4), 252},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = c.file;
    EXPECT_EQ(pe::ImageChecksum(file, std::uint32_t(c.checksumAt)), ReferenceChecksum(file, c.checksumAt));
    // Summed in pieces at every parity, with the field zeroed, as the writer does.
    std::fill_n(file.begin() + std::ptrdiff_t(c.checksumAt), 4, 0);
    runpack::WordSum sum;
    for (std::size_t at = 0, step = 1; at < file.size(); at += step, step = step * 3 % 1009 + 1)
      sum += runpack::SumWords(at, file.data() + at, std::min(step, file.size() - at));
    EXPECT_EQ(pe::ImageChecksum(sum, file.size()), ReferenceChecksum(c.file, c.checksumAt));
  }
}

TEST(ImageChecksum, TheStubsOwnIsTheOneTheLinkerWrote) {
  const auto stub = runpack::EmbeddedStub();
  const std::uint32_t at = pe::ChecksumOffset(stub);
  ASSERT_NE(at, 0u);
  const std::uint32_t stored = std::uint32_t(stub[at] | stub[at + 1] << 8 | stub[at + 2] << 16 | stub[at + 3] << 24);
  EXPECT_EQ(pe::ImageChecksum(stub, at), stored);
}

TEST(PeHeaders, AnImageOffsetIsInTheFileWhenAllItsBytesAreInOneSectionsRawData) {
  pe::Headers h;
  pe::Section text, data;
  text.virtualAddress = 0x1000;
  text.virtualSize = 0x800;  // the rest of it is zeros in memory, not in the file
  text.rawSize = 0x200;
  text.rawPointer = 0x400;
  data.virtualAddress = 0x2000;
  data.virtualSize = data.rawSize = 0x100;
  data.rawPointer = 0x600;
  h.sections = {text, data};
  struct Case {
    const char* what;
    std::uint32_t rva, count;
    std::optional<std::uint64_t> at;
  };
  const Case cases[] = {
      {"the first byte", 0x1000, 1, 0x400},
      {"all of the raw data", 0x1000, 0x200, 0x400},
      {"ending at the raw data's last byte", 0x11F0, 0x10, 0x5F0},
      {"the last byte", 0x11FF, 1, 0x5FF},
      {"one byte past the raw data", 0x11F1, 0x10, std::nullopt},
      {"in memory only", 0x1200, 1, std::nullopt},
      {"ending at the second section's end", 0x20F0, 0x10, 0x6F0},
      {"from one section into the next", 0x1FF0, 0x20, std::nullopt},
      {"before every section", 0x800, 4, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(h.FileOffset(c.rva, c.count), c.at) << c.what;
}

// Bytes a linker may leave right after the section table (bound imports, a
// signature of its own) are no room for another section header.
TEST(AppendSection, BytesAfterTheSectionTableAreNeverWrittenOver) {
  struct Case {
    const char* what;
    std::uint32_t ntOffset;
    std::size_t gap;        // zero bytes between the table and the kept bytes
    std::uint32_t movedTo;  // where the NT headers are then; 0: refused
  };
  const Case cases[] = {
      {"headers that can move down go over the MS-DOS program", 0x80, 0, 0x40},
      {"headers that cannot move are refused", 0x40, 0, 0},
      {"a header's room of zeros is enough", 0x40, 40, 0x40},
      {"one byte less is not", 0x40, 39, 0},
  };
  const Bytes kept = {'K', 'E', 'P', 'T'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    packtest::ImageShape shape;
    shape.ntOffset = c.ntOffset;
    shape.afterTable = Bytes(c.gap, 0);
    shape.afterTable.insert(shape.afterTable.end(), kept.begin(), kept.end());
    Bytes image = packtest::MakeImage(shape);
    const std::size_t keptAt = c.ntOffset + 24 + 0xE0 + 40 + c.gap;
    const auto append = [&] {
      pe::AppendSection(image, ".new", pe::kResourceDirectory, [](std::uint32_t) { return Bytes(8, 1); });
    };
    if (c.movedTo == 0) {
      EXPECT_THROW(append(), runpack::Error);
    } else {
      append();
      const std::optional<pe::Headers> h = pe::ReadHeaders(pe::ReadFromMemory(image));
      ASSERT_TRUE(h);
      EXPECT_EQ(h->ntOffset, c.movedTo);
      ASSERT_EQ(h->sections.size(), 2u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->sections[1].name)), ".new");
    }
    EXPECT_EQ(Bytes(image.begin() + std::ptrdiff_t(keptAt), image.begin() + std::ptrdiff_t(keptAt + kept.size())), kept);
  }
}

// ---------------------------------------------------------------------------

using packtest::Dib;
using packtest::Png;

TEST(IcoFile, EveryImageIsTakenAsItIsStored) {
  const std::vector<res::IconImage> images = res::ParseIcoFile(packtest::SampleIco());
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].data, Dib(16, 0x11));
  EXPECT_EQ(images[2].data, Png(256));
  EXPECT_EQ(res::DescribeIcon(images[0]), "16x16 32-bit");
  EXPECT_EQ(res::DescribeIcon(images[2]), "256x256 PNG");
}

TEST(IcoFile, DamagedFilesAreRefusedWithTheReason) {
  const Bytes good = packtest::SampleIco();
  struct Case {
    const char* what;
    Bytes file;
    const char* says;
  };
  Bytes cursor = good;
  cursor[2] = 2;
  Bytes none = {0, 0, 1, 0, 0, 0};
  Bytes shortDirectory(good.begin(), good.begin() + 30);
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes garbage = good;
  const std::uint32_t firstImage = 6 + 16 * 3;
  garbage[firstImage] = 'X';
  Bytes empty = good;
  empty[14] = empty[15] = empty[16] = empty[17] = 0;
  // Image 2 named where image 1 is, or where it starts 4 bytes into it.
  Bytes twice = good;
  std::copy_n(good.begin() + 6 + 8, 8, twice.begin() + 6 + 16 + 8);
  Bytes overlapping = twice;
  overlapping[6 + 16 + 12] += 4;
  const Case cases[] = {
      {"no header", Bytes{0, 0, 1}, "ends inside its header"},
      {"a cursor", cursor, "cursors"},
      {"not an icon", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, "not an icon directory"},
      {"no images", none, "no images"},
      {"directory cut", shortDirectory, "ends inside its directory of 3 images"},
      {"last image cut", truncated, "image 3 of the icon file is cut short"},
      {"image neither PNG nor bitmap", garbage, "image 1 of the icon file is neither"},
      {"empty image", empty, "image 1 of the icon file is empty"},
      {"one image named twice", twice, "image 2 of the icon file repeats image 1"},
      {"images that share bytes", overlapping, "image 2 of the icon file overlaps image 1"},
      {"one image named by every entry", packtest::IcoNamingOneImage(5000, Png(256)),
       "image 2 of the icon file repeats image 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      res::ParseIcoFile(c.file);
      ADD_FAILURE() << "accepted";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------

TEST(DottedVersion, OneToFourNumbersUpTo65535) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> parts;
  };
  const Case cases[] = {
      {"1", 0x0001000000000000}, {"1.2", 0x0001000200000000},
      {"1.2.3.4", 0x0001000200030004}, {"65535.0.65535.0", 0xFFFF0000FFFF0000},
      {"0.0.0.0", 0}, {"", std::nullopt}, {"1.", std::nullopt}, {".1", std::nullopt}, {"1..2", std::nullopt},
      {"1.2.3.4.5", std::nullopt}, {"65536", std::nullopt}, {"1.2-beta", std::nullopt}, {"v1", std::nullopt},
      {" 1", std::nullopt}, {"0000001", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(res::ParseDottedVersion(c.text), c.parts) << '"' << c.text << '"';
}

TEST(VersionBlock, StringsAndTheFixedPartAreSetAndReadBack) {
  res::VersionNode root = res::EmptyVersion();
  res::SetVersionString(root, "fileversion", "2.5.0.17");
  res::SetVersionString(root, "ProductVersion", "2.5");
  res::SetVersionString(root, "CompanyName", "Ünïcode & Co. 株式会社");
  res::SetVersionString(root, "Custom Key", "x");
  res::SetVersionString(root, "Custom Key", "");  // an empty value removes the string
  const res::VersionNode back = res::ParseVersion(res::EncodeVersion(root));
  EXPECT_EQ(res::FixedVersion(back, false), "2.5.0.17");
  EXPECT_EQ(res::FixedVersion(back, true), "2.5.0.0");
  using Strings = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(res::VersionStrings(back), (Strings{{"FileVersion", "2.5.0.17"},
                                                {"ProductVersion", "2.5"},
                                                {"CompanyName", "Ünïcode & Co. 株式会社"}}));
  EXPECT_EQ(res::EncodeVersion(back), res::EncodeVersion(root));

  // Readers take a text value's length in characters, its zero included; any
  // other value's in bytes.
  const Bytes encoded = res::EncodeVersion(root);
  EXPECT_EQ(payload::ReadU16(&encoded[2]), 52u) << "the fixed part";
  const std::u16string key = u"CompanyName", value = u"Ünïcode & Co. 株式会社";
  Bytes keyBytes;
  for (const char16_t c : key + u'\0') keyBytes.insert(keyBytes.end(), {std::uint8_t(c), std::uint8_t(c >> 8)});
  const auto found = std::search(encoded.begin(), encoded.end(), keyBytes.begin(), keyBytes.end());
  ASSERT_NE(found, encoded.end());
  const std::uint8_t* node = &*found - 6;
  EXPECT_EQ(payload::ReadU16(node + 2), value.size() + 1) << "ValueLength";
  EXPECT_EQ(payload::ReadU16(node + 4), 1u) << "text";
  EXPECT_EQ(payload::ReadU16(node), (6 + keyBytes.size() + 3) / 4 * 4 + 2 * (value.size() + 1)) << "Length";
  for (const char* bad : {"2.5-rc1", "1.2.3.4.5", "100000"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(res::SetVersionString(root, "FileVersion", bad), runpack::Error);
  }
}

TEST(VersionBlock, ABlockOfOnlyItsFixedPartGetsBothTables) {
  res::VersionNode root = res::EmptyVersion();
  root.children.clear();
  root.children.shrink_to_fit();  // so that adding the tables moves the children
  res::SetVersionString(root, "CompanyName", "Example Ltd");
  const res::VersionNode back = res::ParseVersion(res::EncodeVersion(root));
  ASSERT_EQ(back.children.size(), 2u);
  EXPECT_EQ(back.children[0].key, u"StringFileInfo");
  EXPECT_EQ(back.children[1].key, u"VarFileInfo");
  using Strings = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(res::VersionStrings(back), (Strings{{"CompanyName", "Example Ltd"}}));
}

TEST(VersionBlock, DamagedBlocksAreRefused) {
  Bytes good = res::EncodeVersion(res::EmptyVersion());
  Bytes longer = good;
  longer[0] = std::uint8_t(good.size() + 8);
  for (const Bytes& bad : {Bytes{}, Bytes(good.begin(), good.begin() + 20), longer}) {
    EXPECT_THROW(res::ParseVersion(bad), runpack::Error);
  }
}

// ---------------------------------------------------------------------------

TEST(Manifest, WellFormedXmlIsTold) {
  struct Case {
    const char* text;
    const char* problem;  // part of the message; "" for a good document
  };
  const Case cases[] = {
      {"<a/>", ""},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<!-- c -->\n"
       "<assembly xmlns='urn:x' v=\"1&amp;2&#x41;\"><b>text &lt; <![CDATA[ <raw> ]]></b><c /></assembly>\n",
       ""},
      {"", "no root element"},
      {"just text", "no root element"},
      {"<a>", "<a> is not closed"},
      {"<a></b>", "</b> closes <a>"},
      {"<a/><b/>", "something follows the root element"},
      {"<a x=1/>", "not quoted"},
      {"<a x='1' x='2'/>", "given twice"},
      {"<a>&nbsp;</a>", "unknown reference"},
      {"<a>fish & chips</a>", "starts no reference"},
      {"<a><!-- open</a>", "comment is not closed"},
      {"<a x='<'/>", "'<' in the value"},
      {"\xFF\xFE<\0a\0/\0>\0", "UTF-16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string problem = res::XmlProblem(c.text);
    if (*c.problem == 0) EXPECT_EQ(problem, "");
    else EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
  EXPECT_EQ(res::ExecutionLevel("<r><requestedExecutionLevel uiAccess='false' level = 'highestAvailable'/></r>"),
            "highestAvailable");
  EXPECT_EQ(res::ExecutionLevel("<r/>"), "");
}

// ---------------------------------------------------------------------------

TEST(ResourceTree, AppendedToTheStubItReadsBackAndTheImageStaysWhole) {
  Bytes image(runpack::EmbeddedStub().begin(), runpack::EmbeddedStub().end());
  const std::optional<pe::Headers> before = pe::ReadHeaders(pe::ReadFromMemory(image));
  ASSERT_TRUE(before);
  res::Tree tree = res::ReadTree(*before, pe::ReadFromMemory(image), image.size());
  ASSERT_TRUE(res::First(tree, res::kGroupIcon));
  res::SetIcon(tree, res::ParseIcoFile(packtest::SampleIco()), 0x409);
  res::SetString(tree, 65441, u"credit ✓", 0x409);
  tree[res::Key{res::Id{u"NAMED", 0}, res::Id{u"ITEM", 0}, 0x407}] = {1, 2, 3};

  pe::AppendSection(image, ".rsrc", pe::kResourceDirectory,
                    [&](std::uint32_t rva) { return res::EncodeTree(tree, rva); });
  const std::optional<pe::Headers> after = pe::ReadHeaders(pe::ReadFromMemory(image));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sections.size(), before->sections.size() + 1);
  EXPECT_EQ(after->ntOffset, before->ntOffset) << "the stub's headers have room for one more section";
  const pe::Section& added = after->sections.back();
  EXPECT_EQ(added.virtualAddress, before->sizeOfImage);
  EXPECT_EQ(after->sizeOfImage % after->sectionAlignment, 0u);
  EXPECT_GE(after->sizeOfImage, added.virtualAddress + added.virtualSize);
  EXPECT_EQ(added.rawPointer, runpack::EmbeddedStub().size());
  EXPECT_EQ(runpack::FindImageEnd(image), image.size()) << "the payload still starts where the image ends";
  EXPECT_EQ(after->Directory(pe::kResourceDirectory).rva, added.virtualAddress);
  for (std::size_t i = 0; i < before->sections.size(); ++i)
    EXPECT_EQ(after->sections[i].rawPointer, before->sections[i].rawPointer) << "section " << i << " stays";

  EXPECT_TRUE(res::ReadTree(*after, pe::ReadFromMemory(image), image.size()) == tree);
  EXPECT_EQ(res::GetString(tree, 65441), u"credit ✓");
  EXPECT_EQ(res::FirstIconGroup(tree).size(), 3u);
}

// However often a program's resources name one image, it is read once and
// copied once, or they are refused before it is copied again.
TEST(ResourceTree, OneImageNamedAgainAndAgainIsRefusedBeforeItIsCopiedAgain) {
  using packtest::Repeat;
  const Bytes image = packtest::LargePng(256 << 10);
  struct Case {
    Repeat how;
    const char* says;
  };
  for (const Case c : {Case{Repeat::kGroupEntry, "the icon group names icon 1 twice"},
                       Case{Repeat::kDataEntry, "the resources are damaged: two of them share the data entry"},
                       Case{Repeat::kData, "the resources are damaged: they would take more than the file's"}}) {
    SCOPED_TRACE(c.says);
    const Bytes program = packtest::ProgramNamingOneImage(c.how, 8, image);
    const pe::Headers h = *pe::ReadHeaders(pe::ReadFromMemory(program));
    try {
      res::FirstIconGroup(res::ReadTree(h, pe::ReadFromMemory(program), program.size()));
      ADD_FAILURE() << "accepted";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // Named once each, the same icons are read.
  const Bytes once = packtest::ProgramNamingOneImage(Repeat::kGroupEntry, 1, image);
  const pe::Headers h = *pe::ReadHeaders(pe::ReadFromMemory(once));
  const std::vector<res::IconImage> icons = res::FirstIconGroup(res::ReadTree(h, pe::ReadFromMemory(once), once.size()));
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].data, image);
}

TEST(ResourceTree, ALoopAnEntryOutsideTheImageOrAnotherDepthIsRefused) {
  Bytes image(runpack::EmbeddedStub().begin(), runpack::EmbeddedStub().end());
  const pe::Headers h = *pe::ReadHeaders(pe::ReadFromMemory(image));
  const std::uint64_t root = *h.FileOffset(h.Directory(pe::kResourceDirectory).rva, 16);
  // The first entry's target in each level: of the first type, its first name, that name's first language.
  const std::uint64_t typeTarget = root + 16 + 4;
  const std::uint64_t nameTarget = root + (payload::ReadU32(&image[typeTarget]) & 0x7FFFFFFF) + 16 + 4;
  const std::uint64_t languageTarget = root + (payload::ReadU32(&image[nameTarget]) & 0x7FFFFFFF) + 16 + 4;
  ASSERT_EQ(image[languageTarget + 3] & 0x80, 0) << "a language's entry is a data entry";
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* says;
  };
  const Case cases[] = {
      {"the first type's subdirectory is the root again",
       [&](Bytes& b) { b[typeTarget] = b[typeTarget + 1] = 0; }, "reached twice"},
      {"... or lies far beyond the section", [&](Bytes& b) { b[typeTarget + 2] = 0x70; }, "lies outside"},
      {"a type that is a data entry", [&](Bytes& b) { b[typeTarget + 3] &= 0x7F; }, "not three levels deep"},
      {"a name that is a data entry", [&](Bytes& b) { b[nameTarget + 3] &= 0x7F; }, "not three levels deep"},
      {"a language that is a directory", [&](Bytes& b) { b[languageTarget + 3] |= 0x80; }, "not three levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = image;
    c.damage(bad);
    try {
      res::ReadTree(h, pe::ReadFromMemory(bad), bad.size());
      ADD_FAILURE() << "accepted";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find("the resources are damaged"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// The system looks up names and numbers by halving each directory: the named
// entries come first, each kind in ascending order.
TEST(ResourceTree, EveryDirectoryListsItsNamesFirstThenItsNumbersEachAscending) {
  res::Tree tree;
  for (const res::Id& type : {res::Number(24), res::Id{u"ZED", 0}, res::Number(3), res::Id{u"ALPHA", 0}})
    for (const res::Id& name : {res::Number(7), res::Id{u"NAME", 0}, res::Number(2), res::Id{u"ITEM", 0}})
      for (const std::uint16_t language : {0x409, 0x407}) tree[res::Key{type, name, language}] = {1, 2, 3};
  const Bytes section = res::EncodeTree(tree, 0x1000);
  std::size_t directories = 0;
  const std::function<void(std::uint32_t)> walk = [&](std::uint32_t at) {
    ++directories;
    const std::uint32_t named = payload::ReadU16(&section[at + 12]), numbered = payload::ReadU16(&section[at + 14]);
    std::u16string lastName;
    std::optional<std::uint32_t> lastNumber;
    for (std::uint32_t i = 0; i < named + numbered; ++i) {
      const std::uint32_t id = payload::ReadU32(&section[at + 16 + 8 * i]);
      const std::uint32_t target = payload::ReadU32(&section[at + 20 + 8 * i]);
      ASSERT_EQ((id & 0x80000000) != 0, i < named) << "entry " << i << " of the directory at " << at;
      if (i < named) {
        const std::uint32_t text = id & 0x7FFFFFFF;
        std::u16string name;
        for (std::uint32_t k = 0; k < payload::ReadU16(&section[text]); ++k)
          name += char16_t(payload::ReadU16(&section[text + 2 + 2 * k]));
        EXPECT_LT(lastName, name) << "entry " << i << " of the directory at " << at;
        lastName = name;
      } else {
        if (lastNumber) {
          EXPECT_LT(*lastNumber, id) << "entry " << i << " of the directory at " << at;
        }
        lastNumber = id;
      }
      if (target & 0x80000000) walk(target & 0x7FFFFFFF);
    }
  };
  walk(0);
  EXPECT_EQ(directories, 1u + 4 + 16);
}

}  // namespace
