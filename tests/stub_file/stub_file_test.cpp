// What the built stub carries: its imports and its resources, read from the
// file itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

class PeFile {
 public:
  explicit PeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (bytes.size() < 64 || U16(0) != 0x5A4D) return;
    uint32_t pe = U32(60);
    if (U32(pe) != 0x4550) return;
    uint16_t sectionCount = U16(pe + 6), optionalSize = U16(pe + 20);
    optional = pe + 24;
    for (uint16_t i = 0; i < sectionCount; ++i) {
      size_t at = optional + optionalSize + 40 * size_t(i);
      sections.push_back({U32(at + 12), U32(at + 8), U32(at + 20), U32(at + 16)});
    }
    valid = U16(optional) == 0x10B;
  }

  bool valid = false;

  // The file offset of a relative virtual address; 0 outside every section.
  uint32_t Offset(uint32_t rva) const {
    for (const auto& s : sections)
      if (rva >= s.address && rva < s.address + std::max(s.virtualSize, s.rawSize)) return rva - s.address + s.raw;
    return 0;
  }
  uint32_t Directory(int index) const { return U32(optional + 96 + 8 * index); }
  uint32_t DirectorySize(int index) const { return U32(optional + 100 + 8 * index); }
  uint16_t Characteristics() const { return U16(optional - 2); }
  uint32_t ImageBase() const { return U32(optional + 28); }
  uint32_t ImageSize() const { return U32(optional + 56); }
  // The section whose file bytes hold the relative virtual address; -1 for none.
  int RawSection(uint32_t rva) const {
    for (size_t i = 0; i < sections.size(); ++i)
      if (rva >= sections[i].address && rva - sections[i].address < std::min(sections[i].virtualSize, sections[i].rawSize))
        return int(i);
    return -1;
  }
  // What the base relocation directory asks the loader to fix, each a
  // relative virtual address of four bytes; nullopt when its blocks do not
  // fill it exactly or an entry is of a kind other than 32-bit or padding.
  std::optional<std::vector<uint32_t>> Fixups() const {
    std::vector<uint32_t> fixups;
    const uint32_t start = Directory(5), size = DirectorySize(5);
    for (uint32_t at = 0; at < size;) {
      const uint32_t page = U32(Offset(start + at)), blockSize = U32(Offset(start + at) + 4);
      if (blockSize < 8 || blockSize % 2 || blockSize > size - at) return std::nullopt;
      for (uint32_t entry = 8; entry < blockSize; entry += 2) {
        const uint16_t value = U16(Offset(start + at) + entry);
        if (value >> 12 == 3) fixups.push_back(page + (value & 0xFFF));
        else if (value >> 12 != 0) return std::nullopt;
      }
      at += blockSize;
    }
    return fixups;
  }
  uint32_t U32At(uint32_t rva) const { return U32(Offset(rva)); }
  uint16_t DllCharacteristics() const { return U16(optional + 70); }

  std::map<std::string, std::set<std::string>> Imports() const {
    std::map<std::string, std::set<std::string>> imports;
    for (uint32_t d = Offset(Directory(1)); d && U32(d + 12); d += 20) {
      std::string dll = Text(Offset(U32(d + 12)));
      for (auto& c : dll) c = char(std::toupper(uint8_t(c)));
      uint32_t thunk = Offset(U32(d) ? U32(d) : U32(d + 16));
      for (; U32(thunk); thunk += 4)
        imports[dll].insert(U32(thunk) & 0x80000000 ? "#ordinal" : Text(Offset(U32(thunk)) + 2));
    }
    return imports;
  }

  // The data of resource type/id (first language), empty when missing.
  std::string Resource(uint32_t type, uint32_t id) const {
    uint32_t root = Offset(Directory(2));
    if (!root) return {};
    uint32_t typeDir = Child(root, root, type);
    uint32_t idDir = typeDir ? Child(root, typeDir, id) : 0;
    uint32_t language = idDir ? Child(root, idDir, ~0u) : 0;
    if (!language) return {};
    uint32_t data = Offset(U32(language)), size = U32(language + 4);
    return data ? std::string(bytes.begin() + data, bytes.begin() + data + size) : std::string();
  }

  bool Contains(const std::string& needle) const {
    return std::string(bytes.begin(), bytes.end()).find(needle) != std::string::npos;
  }

  size_t size() const { return bytes.size(); }

 private:
  struct Section {
    uint32_t address, virtualSize, raw, rawSize;
  };
  uint16_t U16(size_t at) const { return at + 2 <= bytes.size() ? uint16_t(bytes[at] | bytes[at + 1] << 8) : 0; }
  uint32_t U32(size_t at) const { return at + 4 <= bytes.size() ? uint32_t(U16(at) | U16(at + 2) << 16) : 0; }
  std::string Text(size_t at) const {
    std::string s;
    while (at && at < bytes.size() && bytes[at]) s += char(bytes[at++]);
    return s;
  }
  // The entry for id (any id when ~0) in the resource directory at dir: a subdirectory or a data entry.
  uint32_t Child(uint32_t root, uint32_t dir, uint32_t id) const {
    uint32_t count = U16(dir + 12) + U16(dir + 14);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t entry = dir + 16 + 8 * i;
      if (id != ~0u && U32(entry) != id) continue;
      return root + (U32(entry + 4) & 0x7FFFFFFF);
    }
    return 0;
  }
  std::vector<uint8_t> bytes;
  std::vector<Section> sections;
  size_t optional = 0;
};

// UTF-16 text as its ASCII bytes, for looking for ASCII words in resources.
std::string Narrow(const std::string& utf16) {
  std::string s;
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) s += utf16[i + 1] ? '?' : utf16[i];
  return s;
}

struct StubKind {
  const char* name;
  const char* path;
  size_t sizeGoal;
};

// The stubs: the one that stores and the one that also inflates, each also as the one
// that reads a launch record.
class StubFileTest : public ::testing::TestWithParam<StubKind> {
 protected:
  PeFile stub{GetParam().path};
};

TEST_P(StubFileTest, ImportsComeOnlyFromSystemLibraries) {
  ASSERT_TRUE(stub.valid);
  std::map<std::string, std::set<std::string>> imports = stub.Imports();
  std::set<std::string> libraries;
  for (const auto& [dll, functions] : imports) libraries.insert(dll);
  EXPECT_EQ(libraries, (std::set<std::string>{"KERNEL32.DLL"}));
  EXPECT_TRUE(imports["KERNEL32.DLL"].count("GetProcAddress"));
  // The window's libraries too, for a windowed run only: a console run does without them.
  for (const char* name : {"user32", "gdi32", "CreateWindowExA", "MessageBoxW", "TextOutW"})
    EXPECT_TRUE(stub.Contains(std::string(name) + '\0')) << name;
  // shell32 is loaded by name after the library search is restricted.
  EXPECT_TRUE(stub.Contains(std::string("shell32") + '\0'));
  EXPECT_TRUE(stub.Contains(std::string("ShellExecuteExW") + '\0'));
}

TEST_P(StubFileTest, TheLibrarySearchIsRestrictedByALookupAtRunTime) {
  std::map<std::string, std::set<std::string>> imports = stub.Imports();
  for (const auto& [dll, functions] : imports) EXPECT_FALSE(functions.count("SetDefaultDllDirectories")) << dll;
  EXPECT_TRUE(stub.Contains(std::string("SetDefaultDllDirectories") + '\0'));
  // The security functions are looked up too, from advapi32, once the search is restricted.
  EXPECT_TRUE(stub.Contains(std::string("advapi32") + '\0'));
  EXPECT_TRUE(stub.Contains(std::string("OpenProcessToken") + '\0'));
}

// The goal is 12 KiB; the wide paths and the command-line tail, the checks for links and
// device names and the second look at every record cost two file blocks of 512 bytes, the
// console personality (its own start of the program, the report on standard error, the
// console's control events, RUNPACK_EXE and RUNPACK_CWD, the window's libraries looked
// up by name) three more; optimising for size above all and leaving out the import lookup
// table won one of them back. The launch record (its reading, the template, a system
// program, the unpack bases with the caller's override and their fallbacks, the elevated
// run's folders) costs four blocks more in each stub. The window's rows in UTF-16 for
// every language and the error box titled with the product's name cost one more, after
// the stub's own version information and credit line had made room for the rows. The
// unpack cache (the warm check with the folder's owner and access, the stamp, the rename
// with its retries, the lost race, the tidying of other keys and leftovers) costs ten more.
// Names in any script (UTF-8 names held to the rules in UTF-16, every path and message
// through the wide functions) cost two more: 880 bytes of code, where the last block had
// four bytes to spare. A build without a launch record takes a stub without them: the
// record's reading, the launch settings, the cache and UTF-8 names are thirteen blocks of
// the stubs that read one, which stay as they were. The base relocations at the end of the
// read-only section, out of a file block of their own, took one block more back from each
// of the two. The stub without a launch record leaves the cache's system calls out of its
// import table: one block. kernel32's functions looked up by name into a page made
// read-only, their names stored with shared prefixes, the private folder's descriptor
// laid out by hand and one walk for the last separator of a path took one more from each;
// the size text's fixed-point fraction, the processor's division for decimal digits, the
// byte readers copied in and the inlining measured call by call one more again, so that
// the stub without a launch record is at its goal of 14 KiB.
TEST_P(StubFileTest, ItStaysWithinItsSizeWithItsResources) { EXPECT_LE(stub.size(), GetParam().sizeGoal); }

TEST_P(StubFileTest, ItIsAGuiProgramWithDepAndAslr) {
  EXPECT_EQ(stub.DllCharacteristics() & 0x0140, 0x0140);  // DYNAMIC_BASE and NX_COMPAT
  EXPECT_EQ(stub.Characteristics() & 0x0001, 0) << "relocations stripped";
}

// The build moves the base relocations to the end of the read-only section: the
// directory must name them there, in file bytes, and each must fix an address
// that points into the image, as every absolute address in the code does.
TEST_P(StubFileTest, TheBaseRelocationsSitInTheReadOnlySectionAndFixAddressesOfTheImage) {
  ASSERT_TRUE(stub.valid);
  const uint32_t start = stub.Directory(5), size = stub.DirectorySize(5);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(stub.RawSection(start), 0);
  EXPECT_EQ(stub.RawSection(start + size - 1), 0);
  const std::optional<std::vector<uint32_t>> fixups = stub.Fixups();
  ASSERT_TRUE(fixups.has_value());
  EXPECT_GT(fixups->size(), 100u);
  for (uint32_t rva : *fixups) {
    ASSERT_EQ(stub.RawSection(rva), 0) << std::hex << rva;
    ASSERT_EQ(stub.RawSection(rva + 3), 0) << std::hex << rva;
    const uint32_t address = stub.U32At(rva);
    EXPECT_TRUE(address >= stub.ImageBase() && address - stub.ImageBase() < stub.ImageSize()) << std::hex << rva;
  }
  EXPECT_EQ((stub.Offset(start + size - 1) + 1 + 511) / 512 * 512, stub.size())
      << "the relocations are the last bytes of the image";
}

// What a distributable shows of its own when its program brings nothing: the icon and the
// manifest. No version information and no credit line of runpack's: the packer takes
// both from the program.
TEST_P(StubFileTest, TheIconAndManifestAreThereAndNothingNamesRunpack) {
  EXPECT_FALSE(stub.Resource(14, 1).empty()) << "icon group";
  EXPECT_FALSE(stub.Resource(3, 1).empty()) << "icon image";
  std::string manifest = stub.Resource(24, 1);
  EXPECT_NE(manifest.find("requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << manifest;
  EXPECT_TRUE(stub.Resource(16, 1).empty()) << "version information";
  EXPECT_TRUE(stub.Resource(6, 65441 / 16 + 1).empty()) << "the string block of the credit line";
}

INSTANTIATE_TEST_SUITE_P(Stubs, StubFileTest,
                         ::testing::Values(StubKind{"Stored", RUNPACK_STUB_EXE, 14336},
                                           StubKind{"Inflating", RUNPACK_INFLATING_STUB_EXE, 20480},
                                           StubKind{"LaunchStored", RUNPACK_LAUNCH_STUB_EXE, 21504},
                                           StubKind{"LaunchInflating", RUNPACK_LAUNCH_INFLATING_STUB_EXE, 27648}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
