// Windows resources: reading and writing the resource tree of an image, and
// the formats of the resources the packer changes. Every reading checks its
// bounds: the trees come from programs the packer is handed, not from us.
#include "pack/resources.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "pack/packer.h"

namespace runpack::res {

namespace {

constexpr auto Get16 = payload::ReadU16;
constexpr auto Get32 = payload::ReadU32;
void Add16(Bytes& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
void Add32(Bytes& out, std::uint32_t v) {
  // Lowest byte first, the order in which Get32 reads them back.
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
void Put16(Bytes& out, std::size_t at, std::uint32_t v) { payload::WriteU16(&out[at], std::uint16_t(v)); }
void Put32(Bytes& out, std::size_t at, std::uint32_t v) { payload::WriteU32(&out[at], v); }
// Rounds the size up to a multiple of the alignment with zero bytes: 13 becomes 16 for an
// alignment of 8, and 16 stays 16.
void PadTo(Bytes& out, std::size_t alignment) { out.resize((out.size() + alignment - 1) / alignment * alignment, 0); }

// The same top bit means two things, depending on the field: in an entry's first field that the
// rest is the offset of a name, in its second that the rest is the offset of another directory.
constexpr std::uint32_t kSubdirectory = 0x80000000u, kNamed = 0x80000000u;
// These two limits bound the work and memory that a damaged tree can ask for.
constexpr std::size_t kMaxResources = 65536;
constexpr std::uint32_t kMaxResourceSize = 64u << 20;
constexpr int kLevels = 3;  // type, name, language

// Every part of a sound tree lies apart from the others and is reached once,
// so neither what is read of it nor what the tree keeps comes to more than
// the file holds. Parts reached again (two resources on one data entry, data
// entries on the same bytes, directories that overlap) could otherwise have
// the same bytes copied without end, so both are held to the file's size.
class TreeReader {
 public:
  TreeReader(const pe::Headers& h, const pe::ReadAt& readAt, std::uint64_t fileSize,
             const std::vector<std::uint32_t>& types)
      : h_(h), readAt_(readAt), fileSize_(fileSize), types_(types), base_(h.Directory(pe::kResourceDirectory).rva) {}

  Tree Read() {
    Tree tree;
    // An address of 0 means the image has no resource directory, which is an empty tree and no
    // error.
    if (base_ == 0) return tree;
    Key key;
    Directory(0, 0, key, tree);
    return tree;
  }

 private:
  void Charge(std::uint64_t& total, std::uint64_t count) {
    total += count;
    if (total > fileSize_)
      throw Error("the resources are damaged: they would take more than the file's " + std::to_string(fileSize_) +
                  " bytes (parts of them are used more than once)");
  }

  void Rva(std::uint32_t rva, std::uint8_t* buffer, std::uint32_t count, const char* what) {
    Charge(read_, count);
    const std::optional<std::uint64_t> at = h_.FileOffset(rva, count);
    if (!at || !readAt_(*at, buffer, count))
      throw Error(std::string("the resources are damaged: ") + what + " at image offset " + std::to_string(rva) +
                  " lies outside the file's sections");
  }

  Id Name(std::uint32_t field) {
    if ((field & kNamed) == 0) return Number(field);
    const std::uint32_t at = base_ + (field & ~kNamed);
    // One name may serve several entries; it is read once.
    if (const auto known = names_.find(at); known != names_.end()) return known->second;
    std::uint8_t length[2];
    Rva(at, length, 2, "a name");
    const std::uint32_t count = Get16(length);
    Bytes chars(std::size_t(count) * 2);
    if (count > 0) Rva(at + 2, chars.data(), std::uint32_t(chars.size()), "a name");
    Id id;
    for (std::uint32_t i = 0; i < count; ++i) id.text += char16_t(Get16(&chars[2 * i]));
    if (id.text.empty()) throw Error("the resources are damaged: an empty name");
    return names_.emplace(at, std::move(id)).first->second;
  }

  void Directory(std::uint32_t offset, int level, Key& key, Tree& tree) {
    // Without this, directories that point to each other could be walked over and over. It also
    // refuses a directory shared by two parents.
    if (!visited_.insert(offset).second) throw Error("the resources are damaged: a directory is reached twice");
    std::uint8_t head[16];
    Rva(base_ + offset, head, sizeof head, "a directory");
    // The header counts named and numbered entries separately, at bytes 12 and 14; together they
    // form one array of 8-byte entries right behind it.
    const std::uint32_t count = std::uint32_t(Get16(head + 12)) + Get16(head + 14);
    if (count > kMaxResources) throw Error("the resources are damaged: a directory of " + std::to_string(count) + " entries");
    Bytes entries(std::size_t(count) * 8);
    if (count > 0) Rva(base_ + offset + 16, entries.data(), count * 8, "a directory");
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t name = Get32(&entries[8 * i]), target = Get32(&entries[8 * i + 4]);
      if (level == 0) {
        key.type = Name(name);
        // With a list of types, named types and numbers not on it are skipped before descending,
        // so damage below them goes unnoticed and does not stop the reading. An empty list admits
        // everything.
        if (!types_.empty() && (!key.type.text.empty() || std::find(types_.begin(), types_.end(), key.type.number) == types_.end()))
          continue;
      } else if (level == 1) {
        key.name = Name(name);
      } else {
        if ((name & kNamed) != 0 || name > 0xFFFF) throw Error("the resources are damaged: a language that is no number");
        key.language = std::uint16_t(name);
      }
      const bool sub = (target & kSubdirectory) != 0;
      // Entries of the levels 0 and 1 must lead to a directory and those of level 2 to data, which
      // also limits the recursion to three levels.
      if (sub != (level + 1 < kLevels)) throw Error("the resources are damaged: the tree is not three levels deep");
      if (sub) Directory(target & ~kSubdirectory, level + 1, key, tree);
      else Leaf(target, key, tree);
    }
  }

  void Leaf(std::uint32_t offset, const Key& key, Tree& tree) {
    if (!dataEntries_.insert(offset).second)
      throw Error("the resources are damaged: two of them share the data entry at directory offset " +
                  std::to_string(offset));
    std::uint8_t entry[16];
    Rva(base_ + offset, entry, sizeof entry, "a data entry");
    const std::uint32_t rva = Get32(entry), size = Get32(entry + 4);
    if (size > kMaxResourceSize) throw Error("the resources are damaged: one of " + std::to_string(size) + " bytes");
    if (tree.size() >= kMaxResources) throw Error("the resources are damaged: too many of them");
    Charge(held_, size + 2 * std::uint64_t(key.type.text.size() + key.name.text.size()));
    Bytes data(size);
    if (size > 0) Rva(rva, data.data(), size, "a resource's data");
    tree[key] = std::move(data);
  }

  const pe::Headers& h_;
  const pe::ReadAt& readAt_;
  const std::uint64_t fileSize_;
  const std::vector<std::uint32_t>& types_;
  std::uint32_t base_;
  std::set<std::uint32_t> visited_, dataEntries_;
  std::map<std::uint32_t, Id> names_;
  std::uint64_t read_ = 0, held_ = 0;  // bytes read of the file, and kept in the tree
};

}  // namespace

Tree ReadTree(const pe::Headers& headers, const pe::ReadAt& readAt, std::uint64_t fileSize,
              const std::vector<std::uint32_t>& types) {
  return TreeReader(headers, readAt, fileSize, types).Read();
}

// `rva` is where the result will lie in the image; it goes into the addresses of the data, so the
// bytes are valid at that place alone. A first pass works out the offsets and a second writes in
// the same order, and the two must stay in step.
Bytes EncodeTree(const Tree& tree, std::uint32_t rva) {
  // Holds pointers into `tree` and copies no data. The order of the written entries comes from how
  // Id compares; the format expects named entries ahead of numbered ones, as the two counts in a
  // directory's header imply.
  std::map<Id, std::map<Id, std::map<std::uint16_t, const Bytes*>>> grouped;
  for (const auto& [key, data] : tree) grouped[key.type][key.name][key.language] = &data;

  // Where everything goes: the directories breadth first, then the data
  // entries, the names and the data.
  std::uint32_t at = 16 + 8 * std::uint32_t(grouped.size());
  std::map<Id, std::uint32_t> typeAt;
  std::map<std::pair<Id, Id>, std::uint32_t> nameAt;
  for (const auto& [type, names] : grouped) {
    typeAt[type] = at;
    at += 16 + 8 * std::uint32_t(names.size());
  }
  for (const auto& [type, names] : grouped)
    for (const auto& [name, languages] : names) {
      nameAt[{type, name}] = at;
      at += 16 + 8 * std::uint32_t(languages.size());
    }
  // With one resource, the root takes bytes 0 to 23, its type's directory starts at 24 and its
  // name's at 48, so the data entries start at 72 and the names at 88.
  const std::uint32_t entriesAt = at;
  at += 16 * std::uint32_t(tree.size());
  // A text used several times is stored once. The texts are gathered first and given offsets
  // afterwards in map order, the order in which they are written below.
  std::map<std::u16string, std::uint32_t> textAt;
  for (const auto& [key, data] : tree)
    for (const Id* id : {&key.type, &key.name})
      if (!id->text.empty()) textAt[id->text] = 0;
  for (auto& [text, offset] : textAt) {
    offset = at;
    // Two bytes for the length, then two for each unit of the text.
    at += 2 + 2 * std::uint32_t(text.size());
  }

  Bytes out;
  auto directory = [&](std::size_t named, std::size_t numbered) {
    Add32(out, 0);  // characteristics
    Add32(out, 0);  // time stamp: none, so that builds repeat
    Add32(out, 0);  // version
    Add16(out, std::uint32_t(named));
    Add16(out, std::uint32_t(numbered));
  };
  auto entry = [&](const Id& id, std::uint32_t target) {
    // textAt must already hold the final offsets, because the directories that refer to the names
    // are written before them.
    Add32(out, id.text.empty() ? id.number : kNamed | textAt.at(id.text));
    Add32(out, target);
  };
  auto counts = [](const auto& map) {
    std::size_t named = 0;
    for (const auto& [id, unused] : map) named += id.text.empty() ? 0 : 1;
    return std::pair{named, map.size() - named};
  };
  const auto [namedTypes, numberedTypes] = counts(grouped);
  directory(namedTypes, numberedTypes);
  for (const auto& [type, names] : grouped) entry(type, kSubdirectory | typeAt[type]);
  for (const auto& [type, names] : grouped) {
    const auto [named, numbered] = counts(names);
    directory(named, numbered);
    for (const auto& [name, languages] : names) entry(name, kSubdirectory | nameAt[{type, name}]);
  }
  std::uint32_t leaf = 0;
  for (const auto& [type, names] : grouped)
    for (const auto& [name, languages] : names) {
      directory(0, languages.size());
      for (const auto& [language, data] : languages) {
        Add32(out, language);
        // Data entries are numbered in the order of this walk by type, name and language. The loop
        // over `tree` at the end fills them in by the same count, so both must visit the resources
        // in the same order.
        Add32(out, entriesAt + 16 * leaf++);
      }
    }
  // This is the same place as entriesAt. The entries are reserved as zeros and completed once the
  // position of the data is known; the last eight bytes of each stay zero.
  const std::size_t dataEntries = out.size();
  out.resize(out.size() + 16 * tree.size(), 0);
  for (const auto& [text, offset] : textAt) {
    Add16(out, std::uint32_t(text.size()));
    for (const char16_t c : text) Add16(out, c);
  }
  leaf = 0;
  for (const auto& [key, data] : tree) {
    // Pads before the address is taken, so that the data entry points at the data and not at the
    // padding.
    PadTo(out, 8);
    Put32(out, dataEntries + 16 * leaf, rva + std::uint32_t(out.size()));
    Put32(out, dataEntries + 16 * leaf + 4, std::uint32_t(data.size()));
    ++leaf;
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// First in the order of the map's keys, in whatever language that is. The pointer leads into the
// tree and dies with the item, for example when RemoveType erases it.
const std::pair<const Key, Bytes>* First(const Tree& tree, std::uint32_t type) {
  for (const auto& item : tree)
    if (item.first.type == Number(type)) return &item;
  return nullptr;
}

void RemoveType(Tree& tree, std::uint32_t type) {
  std::erase_if(tree, [type](const auto& item) { return item.first.type == Number(type); });
}

// ---------------------------------------------------------------------------

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool IsPng(const Bytes& data) { return data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0; }

// What the header of an icon directory says: 1 for icons, 2 for cursors.
std::uint16_t CheckIconDirectory(std::span<const std::uint8_t> bytes, std::size_t entrySize, const char* what) {
  // The header is six bytes: a zero, the kind and the number of images. An icon file and an icon
  // group share it and differ in the size of the entries behind it, 16 and 14 bytes.
  if (bytes.size() < 6) throw Error(std::string(what) + " ends inside its header");
  if (Get16(bytes.data()) != 0 || Get16(bytes.data() + 2) != 1)
    throw Error(std::string(what) + (Get16(bytes.data() + 2) == 2 ? " holds cursors, not icons" : " is not an icon directory"));
  const std::uint16_t count = Get16(bytes.data() + 4);
  if (count == 0) throw Error(std::string(what) + " holds no images");
  // Once this holds, the callers can read the directory's entries without further checks.
  if (bytes.size() < 6 + entrySize * count)
    throw Error(std::string(what) + " ends inside its directory of " + std::to_string(count) + " images");
  return count;
}

}  // namespace

std::vector<IconImage> ParseIcoFile(std::span<const std::uint8_t> file) {
  const std::uint16_t count = CheckIconDirectory(file, 16, "the icon file");
  std::vector<IconImage> images;
  // Where each image lies, by its first byte: images that share bytes would
  // have them copied once for every entry that names them.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint16_t>> taken;  // offset -> end, image number
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* e = file.data() + 6 + 16 * std::size_t(i);
    IconImage image{e[0], e[1], e[2], Get16(e + 4), Get16(e + 6), {}};
    const std::uint32_t size = Get32(e + 8), offset = Get32(e + 12);
    const std::string which = "image " + std::to_string(i + 1) + " of the icon file";
    if (size == 0) throw Error(which + " is empty");
    if (offset > file.size() || file.size() - offset < size)
      throw Error(which + " is cut short: it needs " + std::to_string(size) + " bytes at offset " +
                  std::to_string(offset) + ", but the file has " + std::to_string(file.size()) + " bytes");
    const std::uint32_t end = offset + size;
    auto next = taken.lower_bound(offset);
    for (const auto it : {next, next == taken.begin() ? taken.end() : std::prev(next)}) {
      if (it == taken.end() || it->first >= end || it->second.first <= offset) continue;
      const std::string other = "image " + std::to_string(it->second.second);
      throw Error(which + (it->first == offset && it->second.first == end ? " repeats " : " overlaps ") + other);
    }
    taken.emplace(offset, std::pair{end, std::uint16_t(i + 1)});
    image.data.assign(file.begin() + offset, file.begin() + end);
    const bool dib = size >= 40 && Get32(image.data.data()) == 40;
    if (!IsPng(image.data) && !dib) throw Error(which + " is neither a PNG image nor a bitmap");
    images.push_back(std::move(image));
  }
  return images;
}

std::vector<IconImage> FirstIconGroup(const Tree& tree) {
  const auto* group = First(tree, kGroupIcon);
  if (!group) return {};
  const Bytes& g = group->second;
  const std::uint16_t count = CheckIconDirectory(g, 14, "the icon group");
  std::vector<IconImage> images;
  std::set<std::uint32_t> named;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* e = g.data() + 6 + 14 * std::size_t(i);
    IconImage image{e[0], e[1], e[2], Get16(e + 4), Get16(e + 6), {}};
    const Id id = Number(Get16(e + 12));
    // Each image once: a group that names one again and again would have it copied as often.
    if (!named.insert(id.number).second)
      throw Error("the icon group names icon " + std::to_string(id.number) + " twice");
    // The image in the group's language, else in any.
    auto it = tree.find(Key{Number(kIcon), id, group->first.language});
    if (it == tree.end())
      it = std::find_if(tree.begin(), tree.end(),
                        [&](const auto& item) { return item.first.type == Number(kIcon) && item.first.name == id; });
    if (it == tree.end()) throw Error("the icon group names icon " + std::to_string(id.number) + ", which is missing");
    image.data = it->second;
    images.push_back(std::move(image));
  }
  return images;
}

// Replaces the icons of all groups and languages by a single group numbered 1. The images are
// numbered from 1 in the given order. Their count and numbers are stored in 16 bits, so there may
// be at most 65535.
void SetIcon(Tree& tree, const std::vector<IconImage>& images, std::uint16_t language) {
  RemoveType(tree, kIcon);
  RemoveType(tree, kGroupIcon);
  Bytes group;
  Add16(group, 0);
  Add16(group, 1);
  Add16(group, std::uint32_t(images.size()));
  for (std::size_t i = 0; i < images.size(); ++i) {
    const IconImage& image = images[i];
    group.insert(group.end(), {image.width, image.height, image.colours, 0});
    Add16(group, image.planes);
    Add16(group, image.bitCount);
    Add32(group, std::uint32_t(image.data.size()));
    Add16(group, std::uint32_t(i + 1));
    tree[Key{Number(kIcon), Number(std::uint32_t(i + 1)), language}] = image.data;
  }
  tree[Key{Number(kGroupIcon), Number(1), language}] = std::move(group);
}

std::string DescribeIcon(const IconImage& image) {
  // The directory has one byte for each dimension, in which 256 is written as 0.
  std::uint32_t width = image.width == 0 ? 256 : image.width, height = image.height == 0 ? 256 : image.height;
  std::string kind;
  if (IsPng(image.data)) {
    // The size the PNG header gives is the true one.
    if (image.data.size() >= 24) {
      // PNG numbers have their highest byte first, unlike the rest of these formats: the bytes 0,
      // 0, 1, 0 give 256. Width and height stand at bytes 16 and 20, hence the test for 24 bytes.
      auto big = [&](std::size_t at) {
        return std::uint32_t(image.data[at]) << 24 | std::uint32_t(image.data[at + 1]) << 16 |
               std::uint32_t(image.data[at + 2]) << 8 | image.data[at + 3];
      };
      width = big(16);
      height = big(20);
    }
    kind = "PNG";
  } else {
    std::uint32_t bits = image.bitCount;
    // A directory may leave the bit count at 0; the bitmap's own header has it at byte 14.
    if (bits == 0 && image.data.size() >= 16) bits = Get16(image.data.data() + 14);
    kind = std::to_string(bits) + "-bit";
  }
  return std::to_string(width) + "x" + std::to_string(height) + " " + kind;
}

// ---------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
// Thirteen fields of four bytes, as DefaultFixedPart writes them.
constexpr std::size_t kFixedSize = 52;
constexpr int kMaxVersionDepth = 8;

std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Reads the block at `pos` and, by recursion, its children: total length, value length and type,
// two bytes each, then a key ended by a zero, the value and the children. `length` returns the
// block's size so that the caller can step past it. Padding is counted from the start of `b`, not
// of the block, so nested calls get the same span with other bounds.
VersionNode ParseNode(std::span<const std::uint8_t> b, std::size_t pos, std::size_t end, int depth, std::size_t& length) {
  if (depth > kMaxVersionDepth) throw Error("the version information nests too deep");
  if (end < pos || end - pos < 6) throw Error("the version information is cut short at byte " + std::to_string(pos));
  length = Get16(&b[pos]);
  const std::size_t valueLength = Get16(&b[pos + 2]);
  VersionNode node;
  node.type = Get16(&b[pos + 4]);
  // A length below 6 must be refused, because a child of length 0 would keep the loop over the
  // children in place. The upper bound keeps a child inside its parent.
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
  // A text value gives its length in 16-bit units, other values in bytes: a text length of 4
  // covers 8 bytes.
  std::size_t valueBytes = node.type == 1 ? valueLength * 2 : valueLength;
  // A value length that reaches past the block is cut to what is there instead of being refused.
  // Padding can carry `p` beyond the block's end, so that case is settled before subtracting.
  valueBytes = p >= nodeEnd ? 0 : std::min(valueBytes, nodeEnd - p);
  if (valueBytes > 0) node.value.assign(b.begin() + std::ptrdiff_t(p), b.begin() + std::ptrdiff_t(p + valueBytes));
  for (p = Align4(p + valueBytes); p < nodeEnd;) {
    std::size_t childLength = 0;
    node.children.push_back(ParseNode(b, p, nodeEnd, depth + 1, childLength));
    p = Align4(p + childLength);
  }
  return node;
}

// Appends the block and its children to `out`. Padding follows the size of `out`, so the root must
// start at 0 for the result to match what ParseNode expects.
void EncodeNode(const VersionNode& node, Bytes& out) {
  const std::size_t start = out.size();
  // The header's place is held with zeros, because the total length is known only after the
  // children are written.
  out.resize(start + 6, 0);
  for (const char16_t c : node.key) Add16(out, c);
  Add16(out, 0);
  PadTo(out, 4);
  out.insert(out.end(), node.value.begin(), node.value.end());
  // Counted as ParseNode reads it: the text "1.0" with its closing zero takes 8 bytes and is given
  // as 4.
  const std::size_t valueLength = node.type == 1 ? node.value.size() / 2 : node.value.size();
  for (const VersionNode& child : node.children) {
    // Padding goes in front of a child, so it counts in the parent's length but not in that of the
    // child before it, and none follows the last child.
    PadTo(out, 4);
    EncodeNode(child, out);
  }
  // The length field has 16 bits; without this check a longer block would be written with a
  // truncated length.
  if (out.size() - start > 0xFFFF) throw Error("the version information would exceed 65535 bytes");
  Put16(out, start, std::uint32_t(out.size() - start));
  Put16(out, start + 2, std::uint32_t(valueLength));
  Put16(out, start + 4, node.type);
}

Bytes TextValue(const std::u16string& text) {
  Bytes value;
  for (const char16_t c : text) Add16(value, c);
  // The closing zero is part of the value, so EncodeNode counts it in the value length.
  Add16(value, 0);
  return value;
}

std::u16string TextOf(const Bytes& value) {
  std::u16string text;
  // Stops at the first zero or at the end of the value, and leaves out an odd last byte.
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
    const char16_t c = char16_t(Get16(&value[i]));
    if (c == 0) break;
    text += c;
  }
  return text;
}

// Finds the first child with exactly this key, case included. The pointer goes stale as soon as
// children are inserted or erased.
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
  // Four fields from byte 8 on: the file version's high and low half, then the product version's.
  // SetVersionString and FixedVersion use these positions.
  for (int i = 0; i < 4; ++i) Add32(fixed, 0);  // file and product versions
  Add32(fixed, 0x3F);        // flags mask
  Add32(fixed, 0);           // flags
  Add32(fixed, 0x00040004);  // VOS_NT_WINDOWS32
  Add32(fixed, 1);           // VFT_APP
  for (int i = 0; i < 3; ++i) Add32(fixed, 0);  // subtype, date
  return fixed;
}

// Must hold before bytes 8 to 23 of the value are read or written, since a parsed root may have a
// shorter value or none.
bool HasFixedPart(const VersionNode& root) {
  return root.value.size() >= kFixedSize && Get32(root.value.data()) == kFixedSignature;
}

constexpr const char* kStandardKeys[] = {"FileDescription", "FileVersion",      "ProductName",
                                         "ProductVersion",  "CompanyName",      "LegalCopyright",
                                         "OriginalFilename", "InternalName",    "Comments",
                                         "LegalTrademarks", "PrivateBuild",     "SpecialBuild"};

// Ignores case for ASCII letters alone, whatever the locale.
bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

}  // namespace

// Bytes behind the root block are ignored, as the block's own length decides where it ends.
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

// The least that version information needs: the fixed part, one string table without strings and
// the translation that goes with it. SetVersionString takes the two children by position, so their
// order matters. The last four digits of the table's key, 04B0, are 1200 in hexadecimal, the code
// page in the translation.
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
    // Reached with four numbers only when a dot followed the fourth, as in "1.2.3.4.5".
    if (count == 4) return std::nullopt;
    std::size_t digits = 0;
    std::uint64_t value = 0;
    // Six digits are enough to notice a number above 65535 and too few to overflow. A seventh
    // digit is left standing and fails as not being a dot.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
      value = value * 10 + std::uint64_t(text[pos++] - '0');
      ++digits;
    }
    // No digits covers an empty text, a leading dot, two dots in a row and a dot at the end.
    if (digits == 0 || value > 0xFFFF) return std::nullopt;
    parts[count++] = value;
    if (pos == text.size()) break;
    if (text[pos++] != '.') return std::nullopt;
  }
  return parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
}

// Sets a string in every table, or removes it when the value is empty. For the file and product
// version the numbers of the fixed part change as well, so that both places agree.
void SetVersionString(VersionNode& root, std::string_view key, std::string_view utf8Value) {
  std::string name(key);
  // A standard key given in other letters gets its usual spelling, so "fileversion" replaces an
  // existing FileVersion instead of standing beside it. Other keys are taken as they are.
  for (const char* standard : kStandardKeys)
    if (SameLetters(name, standard)) name = standard;
  const bool file = name == "FileVersion", product = name == "ProductVersion";
  // Removing a version string leaves the numbers in the fixed part as they were.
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
    // A translation already present is kept; a new one is added only where none exists.
    if (!Child(root, u"VarFileInfo")) root.children.push_back(empty.children[1]);
    // Taken after the last insertion: either may move the children.
    root.children.insert(root.children.begin(), empty.children[0]);
    strings = &root.children.front();
  }
  // The loop below works on existing tables, so without one the value would go nowhere.
  if (strings->children.empty()) strings->children.push_back({u"040904B0", 1, {}, {}});
  const std::u16string wideKey = Utf8ToUtf16(name), value = Utf8ToUtf16(utf8Value);
  for (VersionNode& table : strings->children) {
    auto& items = table.children;
    auto it = std::find_if(items.begin(), items.end(), [&](const VersionNode& s) { return s.key == wideKey; });
    if (value.empty()) {
      if (it != items.end()) items.erase(it);
    } else if (it != items.end()) {
      // The old entry may have been marked as binary; the type must say text, or the value length
      // would be written in bytes instead of units.
      it->type = 1;
      it->value = TextValue(value);
    } else {
      items.push_back({wideKey, 1, TextValue(value), {}});
    }
  }
}

// Lists the first string table alone, although SetVersionString writes to all of them. Without a
// table the list is empty.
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

// ---------------------------------------------------------------------------

namespace {

// Strings are stored in blocks of 16, and the blocks are numbered from 1: string 100 is in block
// 7, at place 100 % 16 = 4.
Id StringBlock(std::uint32_t id) { return Number(id / 16 + 1); }

// Reads 16 strings, each a count of units followed by the units. A block that ends between strings
// leaves the rest empty; one that ends inside a string is an error. The result has 16 elements in
// either case, so callers may index it by id % 16.
std::vector<std::u16string> ParseStringBlock(const Bytes& block) {
  std::vector<std::u16string> strings(16);
  std::size_t p = 0;
  for (std::u16string& s : strings) {
    if (p + 2 > block.size()) break;
    const std::size_t length = Get16(&block[p]);
    p += 2;
    if (p + 2 * length > block.size()) throw Error("the string table is damaged");
    for (std::size_t i = 0; i < length; ++i) s += char16_t(Get16(&block[p + 2 * i]));
    p += 2 * length;
  }
  return strings;
}

// Where a block exists in several languages, this finds the first in the order of the keys.
Tree::iterator FindBlock(Tree& tree, std::uint32_t id) {
  return std::find_if(tree.begin(), tree.end(), [&](const auto& item) {
    return item.first.type == Number(kString) && item.first.name == StringBlock(id);
  });
}

}  // namespace

// No value means that the whole block is missing. A string that is absent from an existing block
// comes back as empty text, since the format stores the two alike.
std::optional<std::u16string> GetString(const Tree& tree, std::uint32_t id) {
  // The cast lets both kinds of caller share FindBlock, which does not change the tree.
  const auto it = FindBlock(const_cast<Tree&>(tree), id);
  if (it == tree.end()) return std::nullopt;
  return ParseStringBlock(it->second)[id % 16];
}

// A block can only be replaced as a whole, so its other 15 strings are read and written back.
// `language` counts when the block is new; an existing one keeps its key.
void SetString(Tree& tree, std::uint32_t id, const std::u16string& text, std::uint16_t language) {
  const auto it = FindBlock(tree, id);
  std::vector<std::u16string> strings = it == tree.end() ? std::vector<std::u16string>(16) : ParseStringBlock(it->second);
  const Key key = it == tree.end() ? Key{Number(kString), StringBlock(id), language} : it->first;
  strings[id % 16] = text;
  Bytes block;
  for (const std::u16string& s : strings) {
    Add16(block, std::uint32_t(s.size()));
    for (const char16_t c : s) Add16(block, c);
  }
  tree[key] = std::move(block);
}

// ---------------------------------------------------------------------------

namespace {

// A small checker of XML 1.0 well-formedness: elements nest and match, one
// root, quoted attributes without repeats, references and comments complete.
// It reads UTF-8 and leaves the characters beyond ASCII to the parser of the
// system, which is stricter where it matters.
class XmlChecker {
 public:
  explicit XmlChecker(std::string_view text) : t_(text) {}

  // Returns "" for a well-formed text, else the first problem with its line. The helpers report by
  // throwing a std::string, which is caught here, so they need not pass errors back themselves.
  std::string Check() {
    try {
      if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
      if (t_.size() >= 2 && (t_.substr(0, 2) == "\xFF\xFE" || t_.substr(0, 2) == "\xFE\xFF"))
        Fail("it is UTF-16; give the manifest in UTF-8");
      if (At("<?xml")) Skip("?>", "the XML declaration");
      bool rootDone = false;
      // Outside the root, comments and processing instructions may stand before and after it, and
      // a document type before it alone; anything else but white space fails.
      for (;;) {
        SkipSpace();
        if (p_ == t_.size()) break;
        if (At("<!--")) Skip("-->", "a comment");
        else if (At("<?")) Skip("?>", "a processing instruction");
        else if (At("<!DOCTYPE") && !rootDone) Doctype();
        else if (At("<") && !rootDone) {
          Element();
          rootDone = true;
        } else Fail(rootDone ? "something follows the root element" : "no root element");
      }
      if (!rootDone) Fail("no root element");
      return "";
    } catch (const std::string& problem) {
      return problem;
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    // The line is the number of line breaks before the current position, plus one.
    const std::size_t line = 1 + std::size_t(std::count(t_.begin(), t_.begin() + std::ptrdiff_t(std::min(p_, t_.size())), '\n'));
    throw "line " + std::to_string(line) + ": " + what;
  }
  // False when fewer characters are left than `s` has. p_ may equal the text's size but not exceed
  // it, as substr throws beyond the end.
  bool At(std::string_view s) const { return t_.substr(p_, s.size()) == s; }
  void SkipSpace() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\r' || t_[p_] == '\n')) ++p_;
  }
  // Moves behind the next `end`, whatever lies between; markup inside a comment or a CDATA section
  // is not looked at.
  void Skip(std::string_view end, const char* what) {
    const std::size_t found = t_.find(end, p_ + 1);
    if (found == std::string_view::npos) Fail(std::string(what) + " is not closed");
    p_ = found + end.size();
  }
  static bool NameStart(char c) {
    // Bytes with the top bit set belong to UTF-8 sequences and are accepted in names without
    // decoding them.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || (c & 0x80) != 0;
  }
  static bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
  std::string Name() {
    if (p_ >= t_.size() || !NameStart(t_[p_])) Fail("a name is expected");
    const std::size_t start = p_;
    while (p_ < t_.size() && NameChar(t_[p_])) ++p_;
    return std::string(t_.substr(start, p_ - start));
  }
  void Doctype() {
    int depth = 0;
    for (++p_; p_ < t_.size(); ++p_) {
      // A '>' inside the square brackets ends a declaration in there, not the document type, so
      // the brackets are counted.
      if (t_[p_] == '[') ++depth;
      else if (t_[p_] == ']') --depth;
      else if (t_[p_] == '>' && depth == 0) {
        ++p_;
        return;
      }
    }
    Fail("the document type declaration is not closed");
  }
  void Reference() {
    const std::size_t end = t_.find(';', p_);
    // The limit leaves 11 characters between '&' and ';', so that a bare '&' is not matched with a
    // semicolon far behind it.
    if (end == std::string_view::npos || end - p_ > 12) Fail("'&' starts no reference (write &amp;)");
    const std::string_view ref = t_.substr(p_ + 1, end - p_ - 1);
    // Just the five names that XML predefines; one declared in the document type is reported as
    // unknown.
    const bool named = ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos";
    const bool numeric = ref.size() >= 2 && ref[0] == '#' &&
                         std::all_of(ref.begin() + (ref[1] == 'x' ? 2 : 1), ref.end(), [&](char c) {
                           return (c >= '0' && c <= '9') || (ref[1] == 'x' && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
                         }) && ref.size() > (ref[1] == 'x' ? 2u : 1u);
    if (!named && !numeric) Fail("unknown reference &" + std::string(ref) + ";");
    p_ = end + 1;
  }
  // From '<' of a start tag to the end of its element.
  void Element() {
    // The open elements are kept in a list instead of by recursion, so deep nesting does not use
    // up the call stack.
    std::vector<std::string> open;
    for (;;) {
      // The longer openings are tested before the plain '<', which would match them too.
      if (At("</")) {
        p_ += 2;
        const std::string name = Name();
        SkipSpace();
        if (!At(">")) Fail("'>' is expected after </" + name);
        ++p_;
        if (open.empty() || open.back() != name)
          Fail("</" + name + "> closes " + (open.empty() ? std::string("nothing") : "<" + open.back() + ">"));
        open.pop_back();
        if (open.empty()) return;
      } else if (At("<!--")) {
        Skip("-->", "a comment");
      } else if (At("<![CDATA[")) {
        Skip("]]>", "a CDATA section");
      } else if (At("<?")) {
        Skip("?>", "a processing instruction");
      } else if (At("<")) {
        ++p_;
        const std::string name = Name();
        // An empty element such as <a/> is not put on the list; if it is the root itself, the list
        // is empty and the document's element is done.
        if (StartTagRest(name)) open.push_back(name);
        else if (open.empty()) return;
      } else if (p_ >= t_.size()) {
        Fail("<" + open.back() + "> is not closed");
      } else if (t_[p_] == '&') {
        Reference();
      } else {
        ++p_;
      }
    }
  }
  // The attributes and the end of a start tag; false for an empty element.
  bool StartTagRest(const std::string& element) {
    std::set<std::string> seen;
    for (;;) {
      // Remembers where the white space would start: if there was none and the tag does not end
      // here, an attribute follows without a gap, as in a="1"b="2", and the tag is refused.
      const std::size_t before = p_;
      SkipSpace();
      if (At("/>")) {
        p_ += 2;
        return false;
      }
      if (At(">")) {
        ++p_;
        return true;
      }
      if (p_ == before) Fail("the tag <" + element + "> is malformed");
      const std::string attribute = Name();
      if (!seen.insert(attribute).second) Fail("attribute " + attribute + " is given twice");
      SkipSpace();
      if (!At("=")) Fail("attribute " + attribute + " has no value");
      ++p_;
      SkipSpace();
      if (p_ >= t_.size() || (t_[p_] != '"' && t_[p_] != '\'')) Fail("the value of " + attribute + " is not quoted");
      // The value ends at the same kind of quote that opened it, so the other kind may appear
      // inside.
      const char quote = t_[p_++];
      while (p_ < t_.size() && t_[p_] != quote) {
        if (t_[p_] == '<') Fail("'<' in the value of " + attribute);
        if (t_[p_] == '&') Reference();
        else ++p_;
      }
      if (p_ >= t_.size()) Fail("the value of " + attribute + " is not closed");
      ++p_;
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

std::string XmlProblem(std::string_view text) { return XmlChecker(text).Check(); }

// Looks the level up by plain text search, without parsing the manifest, and returns "" when none
// is found. For level="asInvoker" the result is asInvoker.
std::string ExecutionLevel(std::string_view manifest) {
  const std::size_t element = manifest.find("requestedExecutionLevel");
  if (element == std::string_view::npos) return "";
  const std::size_t end = manifest.find('>', element);
  const std::string_view tag = manifest.substr(element, end == std::string_view::npos ? std::string_view::npos : end - element);
  for (std::size_t at = tag.find("level"); at != std::string_view::npos; at = tag.find("level", at + 1)) {
    // White space must come before the word, so that the end of a longer attribute name is not
    // taken for this attribute.
    if (at == 0 || (tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n' && tag[at - 1] != '\r')) continue;
    std::size_t p = at + 5;
    while (p < tag.size() && (tag[p] == ' ' || tag[p] == '\t')) ++p;
    if (p >= tag.size() || tag[p] != '=') continue;
    ++p;
    while (p < tag.size() && (tag[p] == ' ' || tag[p] == '\t')) ++p;
    if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) continue;
    // Searches for the same quote character that opened the value.
    const std::size_t close = tag.find(tag[p], p + 1);
    if (close == std::string_view::npos) return "";
    return std::string(tag.substr(p + 1, close - p - 1));
  }
  return "";
}

// ---------------------------------------------------------------------------

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(utf8[k])); };
    const std::uint32_t lead = b(i);
    // The lead byte's top bits give the length of the sequence. 0 marks a byte that cannot start
    // one, such as a continuation byte.
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > utf8.size()) throw Error("the text is not UTF-8");
    // Keeps the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07
    // for four.
    std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) throw Error("the text is not UTF-8");
      c = c << 6 | (b(i + k) & 0x3F);
    }
    // The smallest character that needs each length, indexed by the length. A smaller one was
    // written longer than necessary, as C0 80 for 0, and is refused, like surrogates and numbers
    // above 0x10FFFF.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) throw Error("the text is not UTF-8");
    if (c >= 0x10000) {
      // Beyond 0xFFFF a character becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
      // upper bits give D83D and lower ten bits DE00.
      out += char16_t(0xD800 + ((c - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += char16_t(c);
    }
    i += length;
  }
  return out;
}

// Does not fail on broken text, unlike Utf8ToUtf16, so strings from a damaged resource can still
// be shown; they may then not convert back to the same units.
std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    std::uint32_t c = utf16[i];
    // A high surrogate counts as half of a pair only when a low one follows; the pair is then
    // consumed together by the extra step of `i`.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    else if (c >= 0xD800 && c <= 0xDFFF)
      c = 0xFFFD;  // a lone surrogate, shown as the replacement character
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // For example 0xE9 becomes C3 A9: the top bits go into the lead byte and the low six into
      // the byte after it.
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12);
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace runpack::res
