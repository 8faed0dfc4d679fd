// The bytes of a file summed apart by the parity of their file offsets. Their
// total is the ByteSum the entry checksums need; weighted as little-endian
// 16-bit words they give the image checksum of the PE headers. Both come out
// of the one pass the writer makes over the bytes anyway, and pieces summed
// apart, on other threads, add up.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace runpack {

struct WordSum {
  std::uint64_t even = 0, odd = 0;  // of the bytes at even and at odd file offsets

  std::uint32_t ByteSum() const { return std::uint32_t(even + odd); }
  WordSum& operator+=(const WordSum& other) {
    even += other.even;
    odd += other.odd;
    return *this;
  }
  bool operator==(const WordSum&) const = default;
};

// count bytes that lie at file offset `offset`. 64-bit totals cannot overflow
// for any file below 2^56 bytes.
inline WordSum SumWords(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t first = 0, second = 0;  // bytes at even and odd positions in `bytes`
  std::size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi16(0x00FF);
  __m128i a = zero, b = zero;
  for (; i + 16 <= count; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    a = _mm_add_epi64(a, _mm_sad_epu8(_mm_and_si128(v, low), zero));
    b = _mm_add_epi64(b, _mm_sad_epu8(_mm_srli_epi16(v, 8), zero));
  }
  first = std::uint64_t(_mm_cvtsi128_si64(a)) + std::uint64_t(_mm_cvtsi128_si64(_mm_srli_si128(a, 8)));
  second = std::uint64_t(_mm_cvtsi128_si64(b)) + std::uint64_t(_mm_cvtsi128_si64(_mm_srli_si128(b, 8)));
#endif
  for (; i + 2 <= count; i += 2) {
    first += bytes[i];
    second += bytes[i + 1];
  }
  if (i < count) first += bytes[i];
  return offset % 2 == 0 ? WordSum{first, second} : WordSum{second, first};
}

}  // namespace runpack
