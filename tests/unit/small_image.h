// A small executable image for the host tests and the fuzz target: a DOS
// header, the PE signature and one section whose raw data ends at kImageEnd.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace testing_support {

constexpr int kImageEnd = 0x400;

inline std::string SmallImage() {
  std::string image(kImageEnd, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = char(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    image[at] = char(v);
    image[at + 1] = char(v >> 8);
  };
  image[0] = 'M';
  image[1] = 'Z';
  put32(60, 0x80);
  put32(0x80, 0x4550);
  put16(0x80 + 6, 1);      // NumberOfSections
  put16(0x80 + 20, 0xE0);  // SizeOfOptionalHeader
  size_t section = 0x80 + 24 + 0xE0;
  std::memcpy(&image[section], ".text", 5);
  put32(section + 16, 0x200);  // SizeOfRawData
  put32(section + 20, 0x200);  // PointerToRawData
  return image;
}

}  // namespace testing_support
