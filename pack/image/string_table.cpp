// String tables: sixteen strings to a block, each as its length and its
// UTF-16 units; string n lives in block n / 16 + 1.
#include "pack/image/resources.h"

#include <algorithm>

#include "pack/image/bytes.h"
#include "pack/packer.h"

namespace runpack::res {

using namespace bytes;

namespace {

Id StringBlock(std::uint32_t id) { return Number(id / 16 + 1); }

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

Tree::iterator FindBlock(Tree& tree, std::uint32_t id) {
  return std::find_if(tree.begin(), tree.end(), [&](const auto& item) {
    return item.first.type == Number(kString) && item.first.name == StringBlock(id);
  });
}

}  // namespace

std::optional<std::u16string> GetString(const Tree& tree, std::uint32_t id) {
  const auto it = FindBlock(const_cast<Tree&>(tree), id);
  if (it == tree.end()) return std::nullopt;
  return ParseStringBlock(it->second)[id % 16];
}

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

}  // namespace runpack::res
