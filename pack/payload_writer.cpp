// The payload in memory, for small archives and for checking the streaming
// writer against a plain encoding.
#include <limits>

#include "pack/packer.h"

namespace runpack {

namespace {

// Builds a whole payload as one byte vector, either plain or with each entry's data deflated chunk
// by chunk. Both encoders write an entry as header and name, then data, then a 32-bit byte sum,
// and close the payload with a zeroed terminator. The helpers only append, so the order of the
// calls is the order of the bytes.
void Append(std::vector<std::uint8_t>& out, const void* bytes, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  out.insert(out.end(), p, p + count);
}

void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t b[4];
  payload::WriteU32(b, value);
  Append(out, b, 4);
}

}  // namespace

std::vector<std::uint8_t> EncodePayload(const std::vector<Entry>& entries) {
  constexpr std::size_t kMax = std::numeric_limits<payload::i32>::max();
  std::vector<std::uint8_t> out;
  std::size_t index = 0;
  for (const Entry& e : entries) {
    ++index;
    if (e.name.size() > kMax || e.data.size() > kMax)
      throw Error("entry " + std::to_string(index) + ": name or data too long for a 32-bit size");
    payload::EntryHeader h{};
    h.RunFlag = e.run ? payload::kRunFlagSet : 0;
    h.NameLength = payload::i32(e.name.size());
    h.DataSize = payload::i32(e.data.size());
    h.FileDateTime = e.fileDateTime;
    h.FileAttributes = e.attributes;
    // Such a record would read back as the end of the payload.
    if (payload::IsTerminator(h))
      throw Error("entry " + std::to_string(index) +
                  ": an entry without name, data, date or attributes cannot be stored");

    std::uint8_t header[payload::kEntryHeaderSize];
    payload::EncodeEntryHeader(h, header);
    Append(out, header, sizeof header);
    Append(out, e.name.data(), e.name.size());
    Append(out, e.data.data(), e.data.size());
    const auto* name = reinterpret_cast<const payload::u8*>(e.name.data());
    AppendU32(out, payload::ByteSum(name, h.NameLength) + payload::ByteSum(e.data.data(), h.DataSize));
  }
  std::uint8_t terminator[payload::kTerminatorSize] = {};
  Append(out, terminator, sizeof terminator);
  return out;
}

}  // namespace runpack
