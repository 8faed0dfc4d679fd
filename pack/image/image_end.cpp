// Where a Windows executable's image ends, by the same reading of the headers
// that the stub makes at run time: the payload must start exactly where the
// stub will look for it, so nothing else in the headers (SizeOfImage, the
// certificate table, ...) may play a part.

#include "pack/host/host.h"
#include "pack/packer.h"
#include "pack/image/pe_image.h"

namespace runpack {

using payload::i32;
using payload::u32;

std::uint64_t FindSubsystemFieldAt(
    const std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>& readAt) {
  // The optional header must reach past the field, which PE32 and PE32+ hold at the same place.
  constexpr unsigned kNeeded = payload::kSubsystemOffset + 2 - payload::kSectionTableOffset;
  const std::optional<pe::Headers> headers = pe::ReadHeaders(readAt);
  if (!headers || headers->optionalSize < kNeeded) return 0;
  return std::uint64_t(headers->ntOffset) + payload::kSubsystemOffset;
}

std::uint32_t FindImageEndAt(
    const std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>& readAt) {
  std::uint8_t b[4];

  std::uint64_t signature = payload::kSignatureOffsetWithoutDos;
  if (!readAt(0, b, 2)) return 0;
  if (payload::ReadU16(b) == payload::kDosSignature) {
    if (!readAt(payload::kSignatureOffsetField, b, 4)) return 0;
    i32 at = i32(payload::ReadU32(b));
    if (at < 0) return 0;  // the stub's seek there would fail
    signature = std::uint64_t(at);
  }

  if (!readAt(signature, b, 4) || payload::ReadU32(b) != payload::kPeSignature) return 0;
  if (!readAt(signature + payload::kNumberOfSectionsOffset, b, 2)) return 0;
  const unsigned sections = payload::ReadU16(b);
  if (!readAt(signature + payload::kSizeOfOptionalHeaderOffset, b, 2)) return 0;
  const std::uint64_t table = signature + payload::kSectionTableOffset + payload::ReadU16(b);

  // Signed 32-bit, wrapping, as the stub computes it: a sum that wraps
  // negative never raises the end.
  i32 end = 0;
  for (unsigned i = 0; i < sections; ++i) {
    std::uint8_t fields[8];
    if (!readAt(table + std::uint64_t(i) * payload::kSectionHeaderSize + payload::kSizeOfRawDataOffset,
                fields, sizeof fields))
      return 0;  // the stub fails on a short read here; for us it is no executable
    const i32 rawSize = i32(payload::ReadU32(fields));
    const i32 rawPointer = i32(payload::ReadU32(fields + 4));
    const i32 sectionEnd = i32(u32(rawSize) + u32(rawPointer));
    if (rawSize > 0 && end < sectionEnd) end = sectionEnd;
  }
  return u32(end);
}

std::uint32_t FindImageEnd(std::span<const std::uint8_t> file) {
  return FindImageEndAt(pe::ReadFromMemory(file));
}

std::uint64_t FindSubsystemField(std::span<const std::uint8_t> file) {
  return FindSubsystemFieldAt(pe::ReadFromMemory(file));
}

std::string DescribePersonality(std::uint16_t subsystem) {
  const std::string number = " (subsystem " + std::to_string(subsystem) + ")";
  return (subsystem == payload::kSubsystemConsole ? "console program" : "windowed program") + number;
}

std::optional<std::uint16_t> ProgramSubsystem(const std::filesystem::path& path) {
  host::Reader in(path);
  const auto readAt = [&in](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    return in.ReadAt(offset, buffer, count) == count;
  };
  const std::uint64_t field = FindSubsystemFieldAt(readAt);
  std::uint8_t value[2];
  if (field == 0 || !readAt(field, value, 2)) return std::nullopt;
  return payload::ReadU16(value);
}

std::string ExplainPersonality(std::uint16_t subsystem, std::optional<std::uint16_t> programSubsystem) {
  const bool console = subsystem == payload::kSubsystemConsole;
  const std::string what = DescribePersonality(subsystem);
  if (!programSubsystem)
    return what + (console ? ", chosen with --console" : "") + ": its program is no Windows executable";
  if ((*programSubsystem == payload::kSubsystemConsole) == console) return what + ", as its program is";
  return what + ", though its program is a " + (console ? "windowed" : "console") + " one (chosen with " +
         (console ? "--console" : "--windowed") + ")";
}

}  // namespace runpack
