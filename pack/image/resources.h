// Windows resources as the packer reads and rebuilds them, one format to a
// file beside this one: the resource tree of an image (resource_tree.cpp),
// icons (.ico files and icon groups, icons.cpp), the version block
// (version_info.cpp), string tables (string_table.cpp), the manifest
// (manifest.cpp) and their texts (utf16.cpp); what the distributable takes
// (stub_resources.cpp) and what list and verify show (describe_image.cpp).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack/image/pe_image.h"

namespace runpack::res {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kIcon = 3, kString = 6, kGroupIcon = 14, kVersion = 16, kManifest = 24;
constexpr std::uint16_t kDefaultLanguage = 0x0409;  // what the stub's own resources use

// A type or a name: a number, or a text when `text` is not empty. Texts sort
// before numbers, as the directory wants them.
struct Id {
  std::u16string text;
  std::uint32_t number = 0;
  auto operator<=>(const Id& other) const {
    if (text.empty() != other.text.empty()) return text.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!text.empty()) return text <=> other.text;
    return number <=> other.number;
  }
  bool operator==(const Id&) const = default;
};
inline Id Number(std::uint32_t n) { return Id{{}, n}; }

struct Key {
  Id type, name;
  std::uint16_t language = 0;
  auto operator<=>(const Key&) const = default;
  bool operator==(const Key&) const = default;
};

// Every resource of an image, in directory order.
using Tree = std::map<Key, Bytes>;

// The resources of the image whose headers are given, in a file of fileSize
// bytes; only those of the types `types` names when it is not empty. An Error
// says what is wrong with a tree that cannot be read, among that a tree that
// would take more than the file holds, and two resources on one data entry.
Tree ReadTree(const pe::Headers& headers, const pe::ReadAt& readAt, std::uint64_t fileSize,
              const std::vector<std::uint32_t>& types = {});

// The resource section for the tree, placed at image offset rva: the
// directory tables, their entries, the names, the data entries, then the
// data, each on an 8-byte boundary.
Bytes EncodeTree(const Tree& tree, std::uint32_t rva);

// The first resource of a type, if any.
const std::pair<const Key, Bytes>* First(const Tree& tree, std::uint32_t type);
// Removes every resource of a type.
void RemoveType(Tree& tree, std::uint32_t type);

// ---------------------------------------------------------------------------
// Icons.

struct IconImage {
  std::uint8_t width = 0, height = 0, colours = 0;  // 0 stands for 256 (or, for colours, none)
  std::uint16_t planes = 0, bitCount = 0;
  Bytes data;  // a DIB or a PNG file, as it is stored
};

// The images of an .ico file; an Error says what is wrong with it, among that
// two entries that name the same bytes.
std::vector<IconImage> ParseIcoFile(std::span<const std::uint8_t> file);

// The images of the tree's first icon group; empty when it has none. An
// Error when the group names an image the tree lacks, or one twice.
std::vector<IconImage> FirstIconGroup(const Tree& tree);

// Replaces every icon and icon group with one group of these images.
void SetIcon(Tree& tree, const std::vector<IconImage>& images, std::uint16_t language);

// "16x16 4-bit", "256x256 PNG", ...
std::string DescribeIcon(const IconImage& image);

// ---------------------------------------------------------------------------
// The version block: nested nodes of a key, a value and children.

struct VersionNode {
  std::u16string key;
  std::uint16_t type = 0;  // 1: the value is text, 0: bytes
  Bytes value;             // text as UTF-16LE with its terminating zero
  std::vector<VersionNode> children;
};

VersionNode ParseVersion(std::span<const std::uint8_t> bytes);
Bytes EncodeVersion(const VersionNode& root);

// A version block with the fixed part and an empty string table for US English, Unicode.
VersionNode EmptyVersion();

// Sets the string in every string table (adding one where there is none); an
// empty value removes it. FileVersion and ProductVersion must be dotted
// numbers, which also go into the fixed part. An Error for a version that does
// not parse.
void SetVersionString(VersionNode& root, std::string_view key, std::string_view utf8Value);

// The strings of the first string table, in UTF-8, in their order.
std::vector<std::pair<std::string, std::string>> VersionStrings(const VersionNode& root);
// "1.2.3.4" of the fixed part's file (or product) version; "" when there is no fixed part.
std::string FixedVersion(const VersionNode& root, bool product);

// "1.2.3" as the four 16-bit parts of a version (missing parts are 0); nullopt
// unless it is one to four numbers of 0 to 65535 separated by dots.
std::optional<std::uint64_t> ParseDottedVersion(std::string_view text);

// ---------------------------------------------------------------------------
// String tables: sixteen strings to a block, string n in block n / 16 + 1.

std::optional<std::u16string> GetString(const Tree& tree, std::uint32_t id);
void SetString(Tree& tree, std::uint32_t id, const std::u16string& text, std::uint16_t language);

// ---------------------------------------------------------------------------
// Manifests.

// Why the bytes are no well-formed XML document; empty when they are one.
std::string XmlProblem(std::string_view text);
// The level of requestedExecutionLevel, "" when the manifest names none.
std::string ExecutionLevel(std::string_view manifest);

// ---------------------------------------------------------------------------
// Text conversions; an Error for bytes that are not UTF-8.

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace runpack::res

namespace runpack {

struct ImageInfo;

// Fills in what the image's resources say, or why they cannot be read.
void DescribeImage(const pe::Headers& headers, const pe::ReadAt& readAt, std::uint64_t fileSize, ImageInfo& info);

}  // namespace runpack
