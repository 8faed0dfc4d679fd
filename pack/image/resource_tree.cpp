// The resource tree of an image: read from the directory a program brings,
// and written again as a section of its own. Every reading checks its bounds:
// the trees come from programs the packer is handed, not from us.
#include "pack/image/resources.h"

#include <algorithm>
#include <map>
#include <set>

#include "pack/image/bytes.h"
#include "pack/packer.h"

namespace runpack::res {

using namespace bytes;

namespace {

constexpr std::uint32_t kSubdirectory = 0x80000000u, kNamed = 0x80000000u;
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
    if (!visited_.insert(offset).second) throw Error("the resources are damaged: a directory is reached twice");
    std::uint8_t head[16];
    Rva(base_ + offset, head, sizeof head, "a directory");
    const std::uint32_t count = std::uint32_t(Get16(head + 12)) + Get16(head + 14);
    if (count > kMaxResources) throw Error("the resources are damaged: a directory of " + std::to_string(count) + " entries");
    Bytes entries(std::size_t(count) * 8);
    if (count > 0) Rva(base_ + offset + 16, entries.data(), count * 8, "a directory");
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t name = Get32(&entries[8 * i]), target = Get32(&entries[8 * i + 4]);
      if (level == 0) {
        key.type = Name(name);
        if (!types_.empty() && (!key.type.text.empty() || std::find(types_.begin(), types_.end(), key.type.number) == types_.end()))
          continue;
      } else if (level == 1) {
        key.name = Name(name);
      } else {
        if ((name & kNamed) != 0 || name > 0xFFFF) throw Error("the resources are damaged: a language that is no number");
        key.language = std::uint16_t(name);
      }
      const bool sub = (target & kSubdirectory) != 0;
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

namespace {

// The resource section, written in the order its parts are placed: the
// directories breadth first (the types, the names of each type, the
// languages of each name), the data entries, the names, then the data, each
// datum on an 8-byte boundary.
class TreeWriter {
 public:
  TreeWriter(const Tree& tree, std::uint32_t rva) : tree_(tree), rva_(rva) {
    for (const auto& [key, data] : tree) grouped_[key.type][key.name][key.language] = &data;
  }

  Bytes Write() {
    Place();
    Directories();
    DataEntries();
    return std::move(out_);
  }

 private:
  using Languages = std::map<std::uint16_t, const Bytes*>;
  using Names = std::map<Id, Languages>;

  // Where each directory, the data entries and each name go.
  void Place() {
    std::uint32_t at = 16 + 8 * std::uint32_t(grouped_.size());
    for (const auto& [type, names] : grouped_) {
      typeAt_[type] = at;
      at += 16 + 8 * std::uint32_t(names.size());
    }
    for (const auto& [type, names] : grouped_)
      for (const auto& [name, languages] : names) {
        nameAt_[{type, name}] = at;
        at += 16 + 8 * std::uint32_t(languages.size());
      }
    entriesAt_ = at;
    at += 16 * std::uint32_t(tree_.size());
    for (const auto& [key, data] : tree_)
      for (const Id* id : {&key.type, &key.name})
        if (!id->text.empty()) textAt_[id->text] = 0;
    for (auto& [text, offset] : textAt_) {
      offset = at;
      at += 2 + 2 * std::uint32_t(text.size());
    }
  }

  void Directories() {
    const auto [namedTypes, numberedTypes] = Counts(grouped_);
    Directory(namedTypes, numberedTypes);
    for (const auto& [type, names] : grouped_) Entry(type, kSubdirectory | typeAt_[type]);
    for (const auto& [type, names] : grouped_) {
      const auto [named, numbered] = Counts(names);
      Directory(named, numbered);
      for (const auto& [name, languages] : names) Entry(name, kSubdirectory | nameAt_[{type, name}]);
    }
    std::uint32_t leaf = 0;
    for (const auto& [type, names] : grouped_)
      for (const auto& [name, languages] : names) {
        Directory(0, languages.size());
        for (const auto& [language, data] : languages) {
          Add32(out_, language);
          Add32(out_, entriesAt_ + 16 * leaf++);
        }
      }
  }

  // The data entries, filled in as the data after the names is placed.
  void DataEntries() {
    const std::size_t dataEntries = out_.size();
    out_.resize(out_.size() + 16 * tree_.size(), 0);
    for (const auto& [text, offset] : textAt_) {
      Add16(out_, std::uint32_t(text.size()));
      for (const char16_t c : text) Add16(out_, c);
    }
    std::uint32_t leaf = 0;
    for (const auto& [key, data] : tree_) {
      PadTo(out_, 8);
      Put32(out_, dataEntries + 16 * leaf, rva_ + std::uint32_t(out_.size()));
      Put32(out_, dataEntries + 16 * leaf + 4, std::uint32_t(data.size()));
      ++leaf;
      out_.insert(out_.end(), data.begin(), data.end());
    }
  }

  void Directory(std::size_t named, std::size_t numbered) {
    Add32(out_, 0);  // characteristics
    Add32(out_, 0);  // time stamp: none, so that builds repeat
    Add32(out_, 0);  // version
    Add16(out_, std::uint32_t(named));
    Add16(out_, std::uint32_t(numbered));
  }

  void Entry(const Id& id, std::uint32_t target) {
    Add32(out_, id.text.empty() ? id.number : kNamed | textAt_.at(id.text));
    Add32(out_, target);
  }

  // How many of a directory's entries are named, and how many numbered.
  template <typename Map>
  static std::pair<std::size_t, std::size_t> Counts(const Map& map) {
    std::size_t named = 0;
    for (const auto& [id, unused] : map) named += id.text.empty() ? 0 : 1;
    return {named, map.size() - named};
  }

  const Tree& tree_;
  const std::uint32_t rva_;
  std::map<Id, Names> grouped_;
  std::map<Id, std::uint32_t> typeAt_;
  std::map<std::pair<Id, Id>, std::uint32_t> nameAt_;
  std::uint32_t entriesAt_ = 0;
  std::map<std::u16string, std::uint32_t> textAt_;
  Bytes out_;
};

}  // namespace

Bytes EncodeTree(const Tree& tree, std::uint32_t rva) { return TreeWriter(tree, rva).Write(); }

const std::pair<const Key, Bytes>* First(const Tree& tree, std::uint32_t type) {
  for (const auto& item : tree)
    if (item.first.type == Number(type)) return &item;
  return nullptr;
}

void RemoveType(Tree& tree, std::uint32_t type) {
  std::erase_if(tree, [type](const auto& item) { return item.first.type == Number(type); });
}

}  // namespace runpack::res
