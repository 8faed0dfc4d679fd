// The version block: nested nodes of a key, a value and children, with the
// fixed part (the numeric versions) as the root's value and the strings in
// tables by language.
#include "pack/image/resources.h"

#include <algorithm>

#include "pack/image/bytes.h"
#include "pack/packer.h"

namespace runpack::res {

using namespace bytes;

namespace {

constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::size_t kFixedSize = 52;
constexpr int kMaxVersionDepth = 8;

std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

VersionNode ParseNode(std::span<const std::uint8_t> b, std::size_t pos, std::size_t end, int depth, std::size_t& length) {
  if (depth > kMaxVersionDepth) throw Error("the version information nests too deep");
  if (end < pos || end - pos < 6) throw Error("the version information is cut short at byte " + std::to_string(pos));
  length = Get16(&b[pos]);
  const std::size_t valueLength = Get16(&b[pos + 2]);
  VersionNode node;
  node.type = Get16(&b[pos + 4]);
  if (length < 6 || length > end - pos)
    throw Error("the version information is damaged: a block of " + std::to_string(length) + " bytes at byte " +
                std::to_string(pos) + " does not fit");
  const std::size_t nodeEnd = pos + length;
  std::size_t p = pos + 6;
  for (;; p += 2) {
    if (p + 2 > nodeEnd) throw Error("the version information is damaged: a key without its end at byte " + std::to_string(pos));
    const char16_t c = char16_t(Get16(&b[p]));
    if (c == 0) break;
    node.key += c;
  }
  p = Align4(p + 2);
  std::size_t valueBytes = node.type == 1 ? valueLength * 2 : valueLength;
  valueBytes = p >= nodeEnd ? 0 : std::min(valueBytes, nodeEnd - p);
  if (valueBytes > 0) node.value.assign(b.begin() + std::ptrdiff_t(p), b.begin() + std::ptrdiff_t(p + valueBytes));
  for (p = Align4(p + valueBytes); p < nodeEnd;) {
    std::size_t childLength = 0;
    node.children.push_back(ParseNode(b, p, nodeEnd, depth + 1, childLength));
    p = Align4(p + childLength);
  }
  return node;
}

void EncodeNode(const VersionNode& node, Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + 6, 0);
  for (const char16_t c : node.key) Add16(out, c);
  Add16(out, 0);
  PadTo(out, 4);
  out.insert(out.end(), node.value.begin(), node.value.end());
  const std::size_t valueLength = node.type == 1 ? node.value.size() / 2 : node.value.size();
  for (const VersionNode& child : node.children) {
    PadTo(out, 4);
    EncodeNode(child, out);
  }
  if (out.size() - start > 0xFFFF) throw Error("the version information would exceed 65535 bytes");
  Put16(out, start, std::uint32_t(out.size() - start));
  Put16(out, start + 2, std::uint32_t(valueLength));
  Put16(out, start + 4, node.type);
}

Bytes TextValue(const std::u16string& text) {
  Bytes value;
  for (const char16_t c : text) Add16(value, c);
  Add16(value, 0);
  return value;
}

std::u16string TextOf(const Bytes& value) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
    const char16_t c = char16_t(Get16(&value[i]));
    if (c == 0) break;
    text += c;
  }
  return text;
}

VersionNode* Child(VersionNode& node, std::u16string_view key) {
  for (VersionNode& c : node.children)
    if (c.key == key) return &c;
  return nullptr;
}

const VersionNode* Child(const VersionNode& node, std::u16string_view key) {
  return Child(const_cast<VersionNode&>(node), key);
}

Bytes DefaultFixedPart() {
  Bytes fixed;
  Add32(fixed, kFixedSignature);
  Add32(fixed, 0x00010000);  // structure version 1.0
  for (int i = 0; i < 4; ++i) Add32(fixed, 0);  // file and product versions
  Add32(fixed, 0x3F);        // flags mask
  Add32(fixed, 0);           // flags
  Add32(fixed, 0x00040004);  // VOS_NT_WINDOWS32
  Add32(fixed, 1);           // VFT_APP
  for (int i = 0; i < 3; ++i) Add32(fixed, 0);  // subtype, date
  return fixed;
}

bool HasFixedPart(const VersionNode& root) {
  return root.value.size() >= kFixedSize && Get32(root.value.data()) == kFixedSignature;
}

constexpr const char* kStandardKeys[] = {"FileDescription", "FileVersion",      "ProductName",
                                         "ProductVersion",  "CompanyName",      "LegalCopyright",
                                         "OriginalFilename", "InternalName",    "Comments",
                                         "LegalTrademarks", "PrivateBuild",     "SpecialBuild"};

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

}  // namespace

VersionNode ParseVersion(std::span<const std::uint8_t> bytes) {
  std::size_t length = 0;
  VersionNode root = ParseNode(bytes, 0, bytes.size(), 0, length);
  if (root.key != u"VS_VERSION_INFO") throw Error("the version information does not start with VS_VERSION_INFO");
  return root;
}

Bytes EncodeVersion(const VersionNode& root) {
  Bytes out;
  EncodeNode(root, out);
  return out;
}

VersionNode EmptyVersion() {
  VersionNode root{u"VS_VERSION_INFO", 0, DefaultFixedPart(), {}};
  root.children.push_back({u"StringFileInfo", 1, {}, {{u"040904B0", 1, {}, {}}}});
  Bytes translation;
  Add16(translation, kDefaultLanguage);
  Add16(translation, 1200);  // Unicode
  root.children.push_back({u"VarFileInfo", 1, {}, {{u"Translation", 0, translation, {}}}});
  return root;
}

std::optional<std::uint64_t> ParseDottedVersion(std::string_view text) {
  std::uint64_t parts[4] = {};
  std::size_t count = 0, pos = 0;
  for (;;) {
    if (count == 4) return std::nullopt;
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
      value = value * 10 + std::uint64_t(text[pos++] - '0');
      ++digits;
    }
    if (digits == 0 || value > 0xFFFF) return std::nullopt;
    parts[count++] = value;
    if (pos == text.size()) break;
    if (text[pos++] != '.') return std::nullopt;
  }
  return parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
}

void SetVersionString(VersionNode& root, std::string_view key, std::string_view utf8Value) {
  std::string name(key);
  for (const char* standard : kStandardKeys)
    if (SameLetters(name, standard)) name = standard;
  const bool file = name == "FileVersion", product = name == "ProductVersion";
  if ((file || product) && !utf8Value.empty()) {
    const std::optional<std::uint64_t> version = ParseDottedVersion(utf8Value);
    if (!version)
      throw Error(name + " \"" + std::string(utf8Value) +
                  "\" is no version: give one to four numbers from 0 to 65535 separated by dots, such as 1.2.3.4");
    if (!HasFixedPart(root)) root.value = DefaultFixedPart();
    Bytes& fixed = root.value;
    Put32(fixed, file ? 8 : 16, std::uint32_t(*version >> 32));
    Put32(fixed, file ? 12 : 20, std::uint32_t(*version));
  }

  VersionNode* strings = Child(root, u"StringFileInfo");
  if (!strings) {
    const VersionNode empty = EmptyVersion();
    if (!Child(root, u"VarFileInfo")) root.children.push_back(empty.children[1]);
    // Taken after the last insertion: either may move the children.
    root.children.insert(root.children.begin(), empty.children[0]);
    strings = &root.children.front();
  }
  if (strings->children.empty()) strings->children.push_back({u"040904B0", 1, {}, {}});
  const std::u16string wideKey = Utf8ToUtf16(name), value = Utf8ToUtf16(utf8Value);
  for (VersionNode& table : strings->children) {
    auto& items = table.children;
    auto it = std::find_if(items.begin(), items.end(), [&](const VersionNode& s) { return s.key == wideKey; });
    if (value.empty()) {
      if (it != items.end()) items.erase(it);
    } else if (it != items.end()) {
      it->type = 1;
      it->value = TextValue(value);
    } else {
      items.push_back({wideKey, 1, TextValue(value), {}});
    }
  }
}

std::vector<std::pair<std::string, std::string>> VersionStrings(const VersionNode& root) {
  std::vector<std::pair<std::string, std::string>> out;
  const VersionNode* strings = Child(root, u"StringFileInfo");
  if (!strings || strings->children.empty()) return out;
  for (const VersionNode& s : strings->children.front().children)
    out.emplace_back(Utf16ToUtf8(s.key), Utf16ToUtf8(TextOf(s.value)));
  return out;
}

std::string FixedVersion(const VersionNode& root, bool product) {
  if (!HasFixedPart(root)) return "";
  const std::uint32_t high = Get32(&root.value[product ? 16 : 8]), low = Get32(&root.value[product ? 20 : 12]);
  return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." + std::to_string(low >> 16) + "." +
         std::to_string(low & 0xFFFF);
}

}  // namespace runpack::res
