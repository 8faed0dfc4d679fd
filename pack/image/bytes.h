// Little-endian fields read from, appended to and written into byte vectors:
// the resource formats and the PE headers are made of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/payload_layout.h"

namespace runpack::bytes {

constexpr auto Get16 = payload::ReadU16;
constexpr auto Get32 = payload::ReadU32;

inline void Add16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
inline void Add32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
inline void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  payload::WriteU16(&out[at], std::uint16_t(v));
}
inline void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) { payload::WriteU32(&out[at], v); }
inline void PadTo(std::vector<std::uint8_t>& out, std::size_t alignment) {
  out.resize((out.size() + alignment - 1) / alignment * alignment, 0);
}

}  // namespace runpack::bytes
