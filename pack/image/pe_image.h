// The PE headers as the packer reads and edits them: the optional header's
// fields that say where things are, the section table, the data directories,
// the image checksum, and one more section at the end of the image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/payload_layout.h"
#include "pack/image/word_sum.h"

namespace runpack::pe {

// Fills buffer with count bytes at offset and returns true, or returns false
// when the file has fewer than offset + count bytes.
using ReadAt = std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>;
ReadAt ReadFromMemory(std::span<const std::uint8_t> bytes);

constexpr std::uint16_t kMagicPe32 = 0x10B, kMagicPe32Plus = 0x20B;
constexpr int kResourceDirectory = 2, kCertificateDirectory = 4;
// The COFF header's PointerToSymbolTable, from the signature.
constexpr std::uint32_t kSymbolTablePointerOffset = 12;
// The optional header follows the COFF header, which ends where the stub's
// reading puts the section table before SizeOfOptionalHeader is added.
constexpr std::uint32_t kOptionalHeaderOffset = payload::kSectionTableOffset;
// Within the optional header: NumberOfRvaAndSizes, the data directories
// right after it.
constexpr std::uint32_t DirectoryCountOffset(bool plus) { return plus ? 108 : 92; }

struct Section {
  std::uint8_t name[8] = {};
  std::uint32_t virtualSize = 0, virtualAddress = 0, rawSize = 0, rawPointer = 0, characteristics = 0;
};

struct DataDirectory {
  std::uint32_t rva = 0, size = 0;
};

struct Headers {
  std::uint32_t ntOffset = 0;        // of "PE\0\0"
  std::uint32_t optionalOffset = 0;  // of the optional header
  std::uint16_t optionalSize = 0;
  bool plus = false;                 // PE32+
  std::uint32_t sectionTableOffset = 0;
  std::uint32_t sectionAlignment = 0, fileAlignment = 0, sizeOfImage = 0, sizeOfHeaders = 0;
  std::uint32_t checksumOffset = 0;  // of the CheckSum field
  std::uint32_t checksum = 0;
  std::uint32_t directoriesOffset = 0, directoryCount = 0;
  std::vector<DataDirectory> directories;
  std::vector<Section> sections;

  // Where count bytes at the image offset rva lie in the file, when all of
  // them lie in one section's raw data.
  std::optional<std::uint64_t> FileOffset(std::uint32_t rva, std::uint32_t count) const;
  DataDirectory Directory(int index) const;
};

// The headers of a PE32 or PE32+ image; nullopt for a file of another kind
// (or an image without an optional header that says which it is).
std::optional<Headers> ReadHeaders(const ReadAt& readAt);

// ---------------------------------------------------------------------------
// The image checksum, computed as the system's own MapFileAndCheckSum does:
// the file as little-endian 16-bit words (a last odd byte padded with zero)
// added with the carries folded back in, the CheckSum field itself counted
// as zero, plus the file's length.

// From the sums of a whole file whose CheckSum field held zero.
std::uint32_t ImageChecksum(const WordSum& sum, std::uint64_t fileSize);

// The same for a file in memory, whatever its CheckSum field holds.
std::uint32_t ImageChecksum(std::span<const std::uint8_t> file, std::uint32_t checksumOffset);

// ---------------------------------------------------------------------------
// Editing an image held in memory whose image ends where the bytes end.

// Where the image's CheckSum field is; 0 when it has none.
std::uint32_t ChecksumOffset(std::span<const std::uint8_t> image);
// Sets the CheckSum field, when the image has one.
void SetChecksum(std::vector<std::uint8_t>& image, std::uint32_t value);

// Appends a section of initialised read-only data after the last one: its
// contents come from make(rva), given the image offset it gets, and data
// directory `directory` points to all of it. The section table, SizeOfImage
// and SizeOfInitializedData follow; the image still ends where its last
// section's raw data ends. Where the headers have no room for another
// section header, the NT headers move down over the MS-DOS program. An Error
// says why an image cannot take one.
void AppendSection(std::vector<std::uint8_t>& image, const char* name, int directory,
                   const std::function<std::vector<std::uint8_t>(std::uint32_t rva)>& make);

}  // namespace runpack::pe
