// fold_relocations STUB.exe: moves the stub's base relocations from the section
// of their own that the linker gives them to the end of its read-only section,
// and points the image's base relocation directory there. A section of its own
// starts at a file block of its own, so the two paid their padding twice; the
// relocations still tell the loader every address to fix when the image is moved.
// The linker script leaves a page of address space after the read-only section,
// so that they fit below the uninitialised data.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pack/image/bytes.h"
#include "pack/image/pe_image.h"

namespace {

using runpack::bytes::Put16;
using runpack::bytes::Put32;

std::vector<std::uint8_t> image;

// The little-endian value at, or 0 past the file's end, which no check below takes for a sound value.
std::uint32_t U32(std::size_t at) { return at + 4 > image.size() ? 0 : runpack::bytes::Get32(&image[at]); }
std::uint16_t U16(std::size_t at) { return at + 2 > image.size() ? 0 : runpack::bytes::Get16(&image[at]); }
std::uint32_t RoundUp(std::uint32_t value, std::uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

struct Section {
  std::size_t header;
  std::uint32_t virtualSize, address, rawSize, raw;
};

int Fail(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "fold_relocations: %s: %s\n", path.c_str(), why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fold_relocations STUB.exe\n");
    return 2;
  }
  const std::string path = argv[1];
  {
    std::ifstream in(path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t pe = U32(0x3C);
  if (U16(0) != 0x5A4D || U32(pe) != 0x4550 || U16(pe + 24) != 0x10B) return Fail(path, "no PE32 image");
  const std::size_t optional = pe + 24, directory = optional + 96 + 8 * 5;
  const std::uint16_t count = U16(pe + 6);
  const std::uint32_t sectionAlignment = U32(optional + 32), fileAlignment = U32(optional + 36);
  const std::uint32_t relocations = U32(directory), relocationsSize = U32(directory + 4);
  std::vector<Section> sections;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t at = optional + U16(pe + 20) + 40 * std::size_t(i);
    sections.push_back({at, U32(at + 8), U32(at + 12), U32(at + 16), U32(at + 20)});
  }
  // The layout the linker script makes: the read-only section first, the
  // uninitialised data, then the relocations, the last bytes of the file.
  if (count != 3 || relocationsSize == 0) return Fail(path, "not three sections with relocations in the last");
  const Section &code = sections[0], &data = sections[1], &reloc = sections[2];
  if (reloc.address != relocations || reloc.raw + reloc.rawSize != image.size() || data.rawSize != 0 ||
      code.raw + code.rawSize != reloc.raw || relocationsSize > reloc.virtualSize)
    return Fail(path, "the sections are not as the linker script lays them out");
  const std::uint32_t at = RoundUp(code.virtualSize, 4), end = at + relocationsSize;
  if (code.address + end > data.address)
    return Fail(path, "the relocations do not fit below the uninitialised data: leave more room in the linker script");

  const std::vector<std::uint8_t> table(image.begin() + reloc.raw, image.begin() + reloc.raw + relocationsSize);
  const std::uint32_t rawSize = RoundUp(end, fileAlignment);
  image.resize(code.raw + rawSize);
  std::fill(image.begin() + code.raw + code.virtualSize, image.end(), 0);
  std::copy(table.begin(), table.end(), image.begin() + code.raw + at);
  Put32(image, code.header + 8, end);
  Put32(image, code.header + 16, rawSize);
  std::fill_n(image.begin() + reloc.header, 40, 0);
  Put16(image, pe + 6, 2);
  Put32(image, directory, code.address + at);
  Put32(image, optional + 4, rawSize);                                            // SizeOfCode
  Put32(image, optional + 8, 0);                                                  // SizeOfInitializedData
  Put32(image, optional + 56, RoundUp(data.address + data.virtualSize, sectionAlignment));  // SizeOfImage
  if (U32(optional + 64)) runpack::pe::SetChecksum(image, runpack::pe::ImageChecksum(image, optional + 64));

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  return out ? 0 : Fail(path, "cannot be written");
}
