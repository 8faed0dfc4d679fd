// Icons: the images of an .ico file or of an image's icon group, and the one
// group the distributable gets. Images that share bytes, or a group that names
// one image again and again, are refused: each would be copied once per mention.
#include "pack/image/resources.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "pack/image/bytes.h"
#include "pack/packer.h"

namespace runpack::res {

using namespace bytes;

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool IsPng(const Bytes& data) { return data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0; }

// What the header of an icon directory says: 1 for icons, 2 for cursors.
std::uint16_t CheckIconDirectory(std::span<const std::uint8_t> bytes, std::size_t entrySize, const char* what) {
  if (bytes.size() < 6) throw Error(std::string(what) + " ends inside its header");
  if (Get16(bytes.data()) != 0 || Get16(bytes.data() + 2) != 1)
    throw Error(std::string(what) + (Get16(bytes.data() + 2) == 2 ? " holds cursors, not icons" : " is not an icon directory"));
  const std::uint16_t count = Get16(bytes.data() + 4);
  if (count == 0) throw Error(std::string(what) + " holds no images");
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
  std::uint32_t width = image.width == 0 ? 256 : image.width, height = image.height == 0 ? 256 : image.height;
  std::string kind;
  if (IsPng(image.data)) {
    // The size the PNG header gives is the true one.
    if (image.data.size() >= 24) {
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
    if (bits == 0 && image.data.size() >= 16) bits = Get16(image.data.data() + 14);
    kind = std::to_string(bits) + "-bit";
  }
  return std::to_string(width) + "x" + std::to_string(height) + " " + kind;
}

}  // namespace runpack::res
