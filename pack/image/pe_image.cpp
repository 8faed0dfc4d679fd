// Reading and editing PE headers. Offsets are those of the PE/COFF format:
// the COFF header follows "PE\0\0", the optional header follows it, and the
// section table follows the optional header.
#include "pack/image/pe_image.h"

#include <algorithm>
#include <cstring>

#include "pack/packer.h"

namespace runpack::pe {

namespace {

constexpr std::uint32_t kSectionHeaderSize = payload::kSectionHeaderSize;
constexpr std::uint32_t kNtHeadersLowest = 0x40;  // right after the MS-DOS header
// Initialised data, readable.
constexpr std::uint32_t kDataCharacteristics = 0x00000040 | 0x40000000;

// The payload layout's little-endian fields, under short names.
constexpr auto Get16 = payload::ReadU16;
constexpr auto Get32 = payload::ReadU32;
constexpr auto Put16 = payload::WriteU16;
constexpr auto Put32 = payload::WriteU32;

std::uint64_t AlignUp(std::uint64_t value, std::uint32_t alignment) {
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

}  // namespace

ReadAt ReadFromMemory(std::span<const std::uint8_t> bytes) {
  return [bytes](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    if (offset > bytes.size() || bytes.size() - offset < count) return false;
    std::memcpy(buffer, bytes.data() + offset, count);
    return true;
  };
}

std::optional<std::uint64_t> Headers::FileOffset(std::uint32_t rva, std::uint32_t count) const {
  for (const Section& s : sections) {
    if (rva < s.virtualAddress) continue;
    const std::uint64_t within = rva - s.virtualAddress;
    if (within + count <= s.rawSize) return std::uint64_t(s.rawPointer) + within;
  }
  return std::nullopt;
}

DataDirectory Headers::Directory(int index) const {
  return std::size_t(index) < directories.size() ? directories[std::size_t(index)] : DataDirectory{};
}

std::optional<Headers> ReadHeaders(const ReadAt& readAt) {
  std::uint8_t b[4];
  if (!readAt(0, b, 2) || Get16(b) != payload::kDosSignature) return std::nullopt;
  if (!readAt(payload::kSignatureOffsetField, b, 4)) return std::nullopt;
  Headers h;
  h.ntOffset = Get32(b);
  std::uint8_t coff[kOptionalHeaderOffset];
  if (!readAt(h.ntOffset, coff, sizeof coff) || Get32(coff) != payload::kPeSignature) return std::nullopt;
  const unsigned sectionCount = Get16(coff + payload::kNumberOfSectionsOffset);
  h.optionalSize = Get16(coff + payload::kSizeOfOptionalHeaderOffset);
  h.optionalOffset = h.ntOffset + kOptionalHeaderOffset;
  h.sectionTableOffset = h.optionalOffset + h.optionalSize;

  std::vector<std::uint8_t> optional(h.optionalSize);
  if (h.optionalSize < 2 || !readAt(h.optionalOffset, optional.data(), optional.size())) return std::nullopt;
  const std::uint16_t magic = Get16(optional.data());
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) return std::nullopt;
  h.plus = magic == kMagicPe32Plus;
  const std::uint32_t countAt = DirectoryCountOffset(h.plus);
  if (h.optionalSize < countAt + 4) return std::nullopt;
  h.sectionAlignment = Get32(&optional[32]);
  h.fileAlignment = Get32(&optional[36]);
  h.sizeOfImage = Get32(&optional[56]);
  h.sizeOfHeaders = Get32(&optional[60]);
  h.checksumOffset = h.optionalOffset + 64;
  h.checksum = Get32(&optional[64]);
  h.directoriesOffset = h.optionalOffset + countAt + 4;
  h.directoryCount = std::min<std::uint32_t>(Get32(&optional[countAt]), (h.optionalSize - countAt - 4) / 8);
  for (std::uint32_t i = 0; i < h.directoryCount; ++i) {
    const std::uint8_t* d = &optional[countAt + 4 + 8 * i];
    h.directories.push_back({Get32(d), Get32(d + 4)});
  }
  for (unsigned i = 0; i < sectionCount; ++i) {
    std::uint8_t s[kSectionHeaderSize];
    if (!readAt(h.sectionTableOffset + std::uint64_t(i) * kSectionHeaderSize, s, sizeof s)) return std::nullopt;
    Section section;
    std::memcpy(section.name, s, 8);
    section.virtualSize = Get32(s + 8);
    section.virtualAddress = Get32(s + 12);
    section.rawSize = Get32(s + payload::kSizeOfRawDataOffset);
    section.rawPointer = Get32(s + payload::kPointerToRawDataOffset);
    section.characteristics = Get32(s + 36);
    h.sections.push_back(section);
  }
  return h;
}

// ---------------------------------------------------------------------------

std::uint32_t ImageChecksum(const WordSum& sum, std::uint64_t fileSize) {
  // Folding the carries back in is adding modulo 0xFFFF, where a sum that is
  // not zero stays in 1..0xFFFF: 2^16 is 1 modulo 0xFFFF.
  std::uint32_t folded = 0;
  if (sum.even != 0 || sum.odd != 0) {
    const std::uint64_t rest = (sum.even % 0xFFFF + (sum.odd % 0xFFFF) * 0x100) % 0xFFFF;
    folded = rest == 0 ? 0xFFFF : std::uint32_t(rest);
  }
  return folded + std::uint32_t(fileSize);
}

std::uint32_t ImageChecksum(std::span<const std::uint8_t> file, std::uint32_t checksumOffset) {
  WordSum sum = SumWords(0, file.data(), std::min<std::size_t>(checksumOffset, file.size()));
  if (std::uint64_t(checksumOffset) + 4 < file.size())
    sum += SumWords(checksumOffset + 4, file.data() + checksumOffset + 4, file.size() - checksumOffset - 4);
  return ImageChecksum(sum, file.size());
}

std::uint32_t ChecksumOffset(std::span<const std::uint8_t> image) {
  const std::optional<Headers> h = ReadHeaders(ReadFromMemory(image));
  return h && std::uint64_t(h->checksumOffset) + 4 <= image.size() ? h->checksumOffset : 0;
}

void SetChecksum(std::vector<std::uint8_t>& image, std::uint32_t value) {
  if (const std::uint32_t at = ChecksumOffset(image)) Put32(&image[at], value);
}

namespace {

// Where the header area ends: no section's raw data may start before it.
std::uint64_t HeaderLimit(const Headers& h) {
  std::uint64_t limit = h.sizeOfHeaders;
  for (const Section& s : h.sections)
    if (s.rawSize > 0) limit = std::min<std::uint64_t>(limit, s.rawPointer);
  return limit;
}

bool AllZero(const std::vector<std::uint8_t>& bytes, std::uint64_t from, std::uint64_t to) {
  return std::all_of(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(to),
                     [](std::uint8_t b) { return b == 0; });
}

// Makes room for one more section header, moving the NT headers down over
// the MS-DOS program if need be; the headers as they then are.
Headers RoomForSection(std::vector<std::uint8_t>& image, Headers h) {
  const std::uint64_t limit = std::min<std::uint64_t>(HeaderLimit(h), image.size());
  const std::uint64_t tableEnd = h.sectionTableOffset + std::uint64_t(h.sections.size()) * kSectionHeaderSize;
  if (tableEnd + kSectionHeaderSize <= limit && AllZero(image, tableEnd, tableEnd + kSectionHeaderSize)) return h;
  const std::uint64_t length = tableEnd - h.ntOffset;
  const bool canMove = h.ntOffset > kNtHeadersLowest && kNtHeadersLowest + length + kSectionHeaderSize <= limit &&
                       AllZero(image, tableEnd, std::max(tableEnd, kNtHeadersLowest + length + kSectionHeaderSize));
  if (!canMove)
    throw Error("its headers have no room for another section header (they end at offset " +
                std::to_string(tableEnd) + ", its first section starts at " + std::to_string(limit) + ")");
  std::memmove(&image[kNtHeadersLowest], &image[h.ntOffset], std::size_t(length));
  std::fill(image.begin() + std::ptrdiff_t(kNtHeadersLowest + length), image.begin() + std::ptrdiff_t(tableEnd), 0);
  Put32(&image[std::size_t(payload::kSignatureOffsetField)], kNtHeadersLowest);
  return *ReadHeaders(ReadFromMemory(image));
}

}  // namespace

void AppendSection(std::vector<std::uint8_t>& image, const char* name, int directory,
                   const std::function<std::vector<std::uint8_t>(std::uint32_t rva)>& make) {
  std::optional<Headers> read = ReadHeaders(ReadFromMemory(image));
  if (!read) throw Error("not a PE32 or PE32+ image");
  if (read->directoryCount <= std::uint32_t(directory)) throw Error("its optional header has too few data directories");
  if (read->sectionAlignment == 0 || read->fileAlignment == 0) throw Error("its section or file alignment is 0");
  if (FindImageEnd(image) != image.size()) throw Error("its image does not end where the file ends");
  const Headers h = RoomForSection(image, *read);

  std::uint64_t end = h.sizeOfImage;
  for (const Section& s : h.sections)
    end = std::max<std::uint64_t>(end, std::uint64_t(s.virtualAddress) + std::max(s.virtualSize, s.rawSize));
  const std::uint64_t rva = AlignUp(end, h.sectionAlignment);
  const std::uint64_t rawPointer = AlignUp(image.size(), h.fileAlignment);
  const std::vector<std::uint8_t> data = make(std::uint32_t(rva));
  const std::uint64_t rawSize = AlignUp(data.size(), h.fileAlignment);
  const std::uint64_t sizeOfImage = AlignUp(rva + data.size(), h.sectionAlignment);
  if (sizeOfImage > 0x7FFFFFFF || rawPointer + rawSize >= payload::kFileSizeLimit)
    throw Error("the image would grow too large");

  std::uint8_t* at = &image[h.sectionTableOffset + h.sections.size() * kSectionHeaderSize];
  std::memset(at, 0, kSectionHeaderSize);
  std::memcpy(at, name, std::min<std::size_t>(std::strlen(name), 8));
  Put32(at + 8, std::uint32_t(data.size()));
  Put32(at + 12, std::uint32_t(rva));
  Put32(at + 16, std::uint32_t(rawSize));
  Put32(at + 20, std::uint32_t(rawPointer));
  Put32(at + 36, kDataCharacteristics);
  Put16(&image[h.ntOffset + payload::kNumberOfSectionsOffset], std::uint16_t(h.sections.size() + 1));
  Put32(&image[h.optionalOffset + 56], std::uint32_t(sizeOfImage));
  std::uint8_t* initialised = &image[h.optionalOffset + 8];
  Put32(initialised, Get32(initialised) + std::uint32_t(rawSize));
  std::uint8_t* entry = &image[h.directoriesOffset + 8 * std::uint32_t(directory)];
  Put32(entry, std::uint32_t(rva));
  Put32(entry + 4, std::uint32_t(data.size()));

  image.resize(std::size_t(rawPointer), 0);
  image.insert(image.end(), data.begin(), data.end());
  image.resize(std::size_t(rawPointer + rawSize), 0);
}

}  // namespace runpack::pe
