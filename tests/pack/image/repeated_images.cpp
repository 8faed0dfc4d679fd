#include "repeated_images.h"

#include "archive/payload_layout.h"
#include "pack/image/pe_image.h"
#include "pack/image/resources.h"

namespace packtest {

namespace {

namespace res = runpack::res;

void Add16(Bytes& b, std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void Add32(Bytes& b, std::uint32_t v) {
  Add16(b, v);
  Add16(b, v >> 16);
}
std::uint32_t Get32(const Bytes& b, std::size_t at) { return payload::ReadU32(&b[at]); }

// In a section EncodeTree made, where each icon's language entry keeps the
// offset of its data entry: icons are the first type, one language each.
std::vector<std::size_t> IconDataEntryFields(const Bytes& section, std::uint16_t count) {
  constexpr std::uint32_t kSubdirectory = 0x80000000u;
  const std::uint32_t icons = Get32(section, 16 + 4) & ~kSubdirectory;
  std::vector<std::size_t> fields;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t languages = Get32(section, icons + 16 + 8 * i + 4) & ~kSubdirectory;
    fields.push_back(languages + 16 + 4);
  }
  return fields;
}

}  // namespace

Bytes LargePng(std::size_t bytes) {
  Bytes image = Png(256);
  image.resize(bytes, 0x5A);
  return image;
}

Bytes IcoNamingOneImage(std::uint16_t count, const Bytes& image) {
  Bytes file = {0, 0, 1, 0};
  Add16(file, count);
  for (std::uint16_t i = 0; i < count; ++i) {
    file.insert(file.end(), {0, 0, 0, 0});
    Add16(file, 1);
    Add16(file, 32);
    Add32(file, std::uint32_t(image.size()));
    Add32(file, 6 + 16 * std::uint32_t(count));
  }
  file.insert(file.end(), image.begin(), image.end());
  return file;
}

Bytes ProgramNamingOneImage(Repeat how, std::uint16_t count, const Bytes& image) {
  const bool oneIcon = how == Repeat::kGroupEntry;
  res::Tree tree;
  for (std::uint16_t i = 1; i <= (oneIcon ? 1 : count); ++i)
    tree[res::Key{res::Number(res::kIcon), res::Number(i), res::kDefaultLanguage}] = i == 1 ? image : Bytes{};
  Bytes group = {0, 0, 1, 0};
  Add16(group, count);
  for (std::uint16_t i = 1; i <= count; ++i) {
    group.insert(group.end(), {0, 0, 0, 0});
    Add16(group, 1);
    Add16(group, 32);
    Add32(group, std::uint32_t(image.size()));
    Add16(group, oneIcon ? 1 : i);
  }
  tree[res::Key{res::Number(res::kGroupIcon), res::Number(1), res::kDefaultLanguage}] = group;

  Bytes program(runpack::EmbeddedStub().begin(), runpack::EmbeddedStub().end());
  runpack::pe::AppendSection(program, ".rsrc", runpack::pe::kResourceDirectory, [&](std::uint32_t rva) {
    Bytes section = res::EncodeTree(tree, rva);
    if (oneIcon) return section;
    const std::vector<std::size_t> fields = IconDataEntryFields(section, count);
    const std::uint32_t first = Get32(section, fields[0]);
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (how == Repeat::kDataEntry) payload::WriteU32(&section[fields[i]], first);
      else std::copy_n(section.begin() + first, 8, section.begin() + Get32(section, fields[i]));  // its RVA and size
    }
    return section;
  });
  return program;
}

}  // namespace packtest
