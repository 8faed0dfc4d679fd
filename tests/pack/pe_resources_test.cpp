// The PE and resource formats the packer writes: the image checksum against
// the algorithm written out word by word, icon files, version blocks, string
// tables, manifests, and a resource section appended to the real stub.
#include <gtest/gtest.h>

#include <random>

#include "pack/packer.h"
#include "pack/pe_image.h"
#include "pack/resources.h"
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
    // Relies on an even `checksumAt`: i runs over even offsets, so an odd one would match nothing
    // and the field would be summed.
    if (i == checksumAt || i == checksumAt + 2) continue;
    const std::uint32_t word = file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
    sum += word;
    // One fold per word is enough: the largest sum, 0xFFFF + 0xFFFF = 0x1FFFE, folds to 0xFFFF,
    // which fits 16 bits again.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum + std::uint32_t(file.size());
}

Bytes Random(std::size_t size, std::uint32_t seed) {
  // The standard defines mt19937's sequence, so a fixed seed gives the same bytes on each run and
  // a failure can be repeated.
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
    // The steps run 1, 4, 13, 40, 121, 364 and then fall back to 84, so pieces start at 0, 1, 5,
    // 18, 58 and so on, at odd and even offsets. SumWords is told the offset because a byte at an
    // odd one is the high half of its word. The + 1 keeps the step from becoming 0.
    for (std::size_t at = 0, step = 1; at < file.size(); at += step, step = step * 3 % 1009 + 1)
      sum += runpack::SumWords(at, file.data() + at, std::min(step, file.size() - at));
    // The reference runs over c.file, whose field still has its old bytes; it skips them, so both
    // must agree.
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

// ---------------------------------------------------------------------------

using packtest::Dib;
using packtest::Png;

TEST(IcoFile, EveryImageIsTakenAsItIsStored) {
  const std::vector<res::IconImage> images = res::ParseIcoFile(packtest::SampleIco());
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].data, Dib(16, 0x11));
  EXPECT_EQ(images[2].data, Png(256));
  EXPECT_EQ(res::DescribeIcon(images[0]), "16x16 32-bit");
  // An icon directory entry has one byte for the width and stores 256 as 0, so that byte cannot be
  // shown as it stands.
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
  // Keys match without regard to case: this one is read back below as FileVersion.
  res::SetVersionString(root, "fileversion", "2.5.0.17");
  res::SetVersionString(root, "ProductVersion", "2.5");
  res::SetVersionString(root, "CompanyName", "Ünïcode & Co. 株式会社");
  res::SetVersionString(root, "Custom Key", "x");
  res::SetVersionString(root, "Custom Key", "");  // an empty value removes the string
  const res::VersionNode back = res::ParseVersion(res::EncodeVersion(root));
  EXPECT_EQ(res::FixedVersion(back, false), "2.5.0.17");
  // The fixed part holds four numbers, so 2.5 is filled up with zeros there, while the string
  // keeps the text as it was given.
  EXPECT_EQ(res::FixedVersion(back, true), "2.5.0.0");
  using Strings = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(res::VersionStrings(back), (Strings{{"FileVersion", "2.5.0.17"},
                                                {"ProductVersion", "2.5"},
                                                {"CompanyName", "Ünïcode & Co. 株式会社"}}));
  EXPECT_EQ(res::EncodeVersion(back), res::EncodeVersion(root));
  // FileVersion also feeds the numeric fixed part, so a suffix, a fifth number or a value over
  // 65535 cannot be taken as mere text.
  for (const char* bad : {"2.5-rc1", "1.2.3.4.5", "100000"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(res::SetVersionString(root, "FileVersion", bad), runpack::Error);
  }
}

TEST(VersionBlock, ABlockOfOnlyItsFixedPartGetsBothTables) {
  res::VersionNode root = res::EmptyVersion();
  root.children.clear();
  // With no spare room the vector has to reallocate when a table is added, so a reference to a
  // child taken before that would dangle.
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
  // The block opens with its own 16-bit length, low byte first; here that byte is set from a size
  // 8 bytes larger than the block.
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
  // `text` is a plain C string, so the UTF-16 case ends at its first zero byte: the byte order
  // mark FF FE and one '<' have to be enough to tell the encoding.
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
    // The empty case is compared apart, since a search for an empty string succeeds in any
    // message.
    if (*c.problem == 0) EXPECT_EQ(problem, "");
    else EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
  // Single quotes, spaces around the equals sign and another attribute in front must not hide the
  // level.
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
  ASSERT_TRUE(res::First(tree, res::kVersion));
  res::SetIcon(tree, res::ParseIcoFile(packtest::SampleIco()), 0x409);
  res::SetString(tree, 65441, u"credit ✓", 0x409);
  tree[res::Key{res::Id{u"NAMED", 0}, res::Id{u"ITEM", 0}, 0x407}] = {1, 2, 3};

  pe::AppendSection(image, ".rsrc", pe::kResourceDirectory,
                    [&](std::uint32_t rva) { return res::EncodeTree(tree, rva); });
  const std::optional<pe::Headers> after = pe::ReadHeaders(pe::ReadFromMemory(image));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sections.size(), before->sections.size() + 1);
  EXPECT_EQ(after->ntOffset, 0x40u) << "the stub's headers are full: they move down over the MS-DOS program";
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

TEST(ResourceTree, ALoopOrAnEntryOutsideTheImageIsRefused) {
  Bytes image(runpack::EmbeddedStub().begin(), runpack::EmbeddedStub().end());
  const pe::Headers h = *pe::ReadHeaders(pe::ReadFromMemory(image));
  const std::uint64_t root = *h.FileOffset(h.Directory(pe::kResourceDirectory).rva, 16);
  Bytes loop = image;
  loop[root + 16 + 4] = 0;  // the first type's subdirectory is the root again
  loop[root + 16 + 5] = 0;
  Bytes outside = image;
  outside[root + 16 + 4] = 0xF0;  // ... or lies far beyond the section
  outside[root + 16 + 6] = 0x70;
  for (const Bytes& bad : {loop, outside}) {
    try {
      res::ReadTree(h, pe::ReadFromMemory(bad), bad.size());
      ADD_FAILURE() << "accepted";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find("the resources are damaged"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
