// The cache key: a folder unpacked by one build is reused only by a build
// that unpacks exactly the same, so the key covers every byte that decides
// what the stub writes and how it starts the program, and nothing else (the
// stub's resources, the output's name and the compression level may differ).
#include <vector>

#include "archive/payload_layout.h"
#include "pack/host/host.h"
#include "pack/build/launch.h"
#include "pack/packer.h"
#include "pack/image/pe_image.h"
#include "pack/image/resources.h"
#include "pack/build/sha256.h"

namespace runpack {

namespace {

// Raised whenever what a folder written by the stub holds, or how it is
// checked, changes meaning.
constexpr char kKeyFormat[] = "runpack unpack cache 1";

void AddU32(Sha256& hash, std::uint32_t value) {
  std::uint8_t bytes[4];
  payload::WriteU32(bytes, value);
  hash.Add(bytes, sizeof bytes);
}

}  // namespace

std::string ComputeCacheKey(const Plan& plan, const LaunchSettings& settings) {
  Sha256 hash;
  hash.Add(kKeyFormat, sizeof kKeyFormat);
  // The launch settings as the record holds them, with the key's own digits left as zeros.
  LaunchSettings unkeyed = settings;
  if (unkeyed.cache) unkeyed.cache->key.assign(payload::kCacheKeyLength, '0');
  const std::vector<std::uint8_t> record = EncodeLaunchRecord(unkeyed);
  AddU32(hash, std::uint32_t(record.size()));
  hash.Add(record.data(), record.size());
  AddU32(hash, std::uint32_t(plan.entries.size()));
  std::vector<std::uint8_t> buffer(kCopyBufferSize);
  for (const PlannedEntry& e : plan.entries) {
    payload::EntryHeader h{};
    h.RunFlag = e.run ? payload::kRunFlagSet : 0;
    h.NameLength = payload::i32(e.name.size());
    h.DataSize = payload::i32(e.size);
    h.FileDateTime = e.fileDateTime;
    h.FileAttributes = e.attributes;
    std::uint8_t header[payload::kEntryHeaderSize];
    payload::EncodeEntryHeader(h, header);
    hash.Add(header, sizeof header);
    hash.Add(e.name.data(), e.name.size());
    host::Reader in(e.source);
    if (in.Info().size != e.size) throw Error(host::PathText(e.source) + ": changed while the files were being packed");
    for (std::uint64_t done = 0; done < e.size;) {
      const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), e.size - done));
      const std::size_t n = in.ReadAt(done, buffer.data(), want);
      if (n == 0) throw Error(host::PathText(e.source) + ": became shorter while it was being packed");
      hash.Add(buffer.data(), n);
      done += n;
    }
  }
  return HexDigest(hash.Finish()).substr(0, payload::kCacheKeyLength);
}

std::string ProductName(std::span<const std::uint8_t> image) {
  const pe::ReadAt readAt = pe::ReadFromMemory(image);
  if (const std::optional<pe::Headers> headers = pe::ReadHeaders(readAt)) {
    ImageInfo info;
    DescribeImage(*headers, readAt, image.size(), info);
    for (const auto& [key, value] : info.versionStrings)
      if (key == "ProductName" && !value.empty()) return value;
  }
  return "";
}

}  // namespace runpack
