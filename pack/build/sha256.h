// SHA-256, for the cache key: no library the packer links has it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace runpack {

class Sha256 {
 public:
  Sha256();
  void Add(const void* bytes, std::size_t count);
  // The digest of everything added; the object is spent afterwards.
  std::array<std::uint8_t, 32> Finish();

 private:
  void Block(const std::uint8_t* block);

  std::uint32_t state_[8];
  std::uint8_t pending_[64];
  std::size_t pendingCount_ = 0;
  std::uint64_t totalBytes_ = 0;
};

// The digest in lower-case hexadecimal digits.
std::string HexDigest(const std::array<std::uint8_t, 32>& digest);

}  // namespace runpack
