// The payload in memory, for small archives and for checking the streaming
// writer against a plain encoding.
#include <algorithm>
#include <limits>

#include "pack/build/deflate.h"
#include "pack/packer.h"

namespace runpack {

namespace {

void Append(std::vector<std::uint8_t>& out, const void* bytes, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  out.insert(out.end(), p, p + count);
}

void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t b[4];
  payload::WriteU32(b, value);
  Append(out, b, 4);
}

// The entry's header and name, for a record of dataSize bytes after the name.
void AppendHeader(std::vector<std::uint8_t>& out, const Entry& e, std::size_t index, std::size_t dataSize) {
  constexpr std::size_t kMax = std::numeric_limits<payload::i32>::max();
  if (e.name.size() > kMax || dataSize > kMax)
    throw Error("entry " + std::to_string(index) + ": name or data too long for a 32-bit size");
  payload::EntryHeader h{};
  h.RunFlag = e.run ? payload::kRunFlagSet : 0;
  h.NameLength = payload::i32(e.name.size());
  h.DataSize = payload::i32(dataSize);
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
}

std::uint32_t EntrySum(const Entry& e) {
  const auto* name = reinterpret_cast<const payload::u8*>(e.name.data());
  return payload::ByteSum(name, payload::i32(e.name.size())) +
         payload::ByteSum(e.data.data(), payload::i32(e.data.size()));
}

void AppendTerminator(std::vector<std::uint8_t>& out) {
  std::uint8_t terminator[payload::kTerminatorSize] = {};
  Append(out, terminator, sizeof terminator);
}

}  // namespace

std::vector<std::uint8_t> EncodePayload(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> out;
  std::size_t index = 0;
  for (const Entry& e : entries) {
    AppendHeader(out, e, ++index, e.data.size());
    Append(out, e.data.data(), e.data.size());
    AppendU32(out, EntrySum(e));
  }
  AppendTerminator(out);
  return out;
}

std::vector<std::uint8_t> EncodeCompressedPayload(const std::vector<Entry>& entries, int level) {
  std::vector<std::uint8_t> out(payload::kDeflateMark.bytes, payload::kDeflateMark.bytes + payload::kDeflateMarkSize);
  Deflater deflater(level);
  std::vector<std::uint8_t> blocks, packed;
  std::size_t index = 0;
  for (const Entry& e : entries) {
    blocks.clear();
    for (std::size_t done = 0; done < e.data.size(); done += payload::kCopyChunkSize) {
      deflater.Deflate(e.data.data() + done, std::min<std::size_t>(payload::kCopyChunkSize, e.data.size() - done),
                       packed);
      AppendU32(blocks, std::uint32_t(packed.size()));
      Append(blocks, packed.data(), packed.size());
    }
    const bool deflated = blocks.size() < e.data.size();
    const std::vector<std::uint8_t>& data = deflated ? blocks : e.data;
    AppendHeader(out, e, ++index, payload::kInflatedSizeSize + data.size());
    AppendU32(out, std::uint32_t(e.data.size()));
    Append(out, data.data(), data.size());
    AppendU32(out, EntrySum(e));
  }
  AppendTerminator(out);
  return out;
}

bool StubInflates(std::span<const std::uint8_t> stub) {
  const auto* mark = payload::kDeflateMark.bytes;
  return std::search(stub.begin(), stub.end(), mark, mark + payload::kDeflateMarkSize) != stub.end();
}

}  // namespace runpack
