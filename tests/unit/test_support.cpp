#include "tests/unit/test_support.h"

#include <algorithm>

namespace testing_support {

runpack::Entry MakeEntry(const std::string& name, const std::string& data, bool run, uint32_t attributes,
                         uint32_t fileDateTime) {
  runpack::Entry e;
  e.name = name;
  e.data.assign(data.begin(), data.end());
  e.run = run;
  e.attributes = attributes;
  e.fileDateTime = fileDateTime;
  return e;
}

std::string Distributable(const std::vector<runpack::Entry>& entries) {
  std::vector<uint8_t> payload = runpack::EncodePayload(entries);
  return SmallImage() + std::string(payload.begin(), payload.end());
}

std::string CompressedDistributable(const std::vector<runpack::Entry>& entries) {
  std::vector<uint8_t> payload = runpack::EncodeCompressedPayload(entries, 9);
  return SmallImage() + std::string(payload.begin(), payload.end());
}

std::string LaunchDistributable(const runpack::LaunchOptions& launch, const std::vector<runpack::Entry>& entries,
                                bool compressed, bool utf8Names) {
  runpack::LaunchSettings settings = runpack::ParseLaunchOptions(launch);
  settings.utf8Names = utf8Names;
  std::vector<uint8_t> record = runpack::EncodeLaunchRecord(settings);
  std::vector<uint8_t> payload = compressed ? runpack::EncodeCompressedPayload(entries, 9) : runpack::EncodePayload(entries);
  return SmallImage() + std::string(record.begin(), record.end()) + std::string(payload.begin(), payload.end());
}

std::string Utf8Distributable(const std::vector<runpack::Entry>& entries, bool compressed) {
  return LaunchDistributable({}, entries, compressed, true);
}

std::string LaunchRecord(const std::string& data, bool wrongChecksum) {
  std::string record(reinterpret_cast<const char*>(payload::kLaunchRecordStart.bytes), payload::kLaunchRecordFixedSize);
  Put32(record, payload::kDataSizeOffset, uint32_t(data.size()));
  record += data;
  uint32_t sum = payload::ByteSum(reinterpret_cast<const uint8_t*>(record.data()) + payload::kEntryHeaderSize,
                                  int32_t(record.size()) - payload::kEntryHeaderSize);
  record += std::string(4, '\0');
  Put32(record, record.size() - 4, wrongChecksum ? sum : ~sum);
  return record;
}

// Overwrites four bytes in place; the string must already reach at + 4.
void Put32(std::string& s, size_t at, uint32_t value) { payload::WriteU32(reinterpret_cast<uint8_t*>(&s[at]), value); }

uint32_t Get32(const std::string& s, size_t at) { return payload::ReadU32(reinterpret_cast<const uint8_t*>(&s[at])); }

std::string OneBlockRecord(const std::string& name, const std::string& stream, size_t inflatedSize,
                           const std::string& data) {
  // Layout: header, name, inflated size, stream size, stream, checksum. The data size field counts
  // the two sizes and the stream but not the checksum, so 5 name bytes and a 10-byte stream give
  // 17 + 5 + 18 + 4 = 44 bytes.
  std::string record(17, '\0');
  payload::EntryHeader h{0, int32_t(name.size()), int32_t(8 + stream.size()), 0x5A8F6000, 0x20};
  payload::EncodeEntryHeader(h, reinterpret_cast<uint8_t*>(&record[0]));
  record += name + std::string(8, '\0') + stream + std::string(4, '\0');
  Put32(record, 17 + name.size(), uint32_t(inflatedSize));
  Put32(record, 17 + name.size() + 4, uint32_t(stream.size()));
  auto sum = [](const std::string& s) {
    return payload::ByteSum(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
  };
  // Summed over the data as given, not over the stream, so a test can pass data that does not
  // match.
  Put32(record, record.size() - 4, sum(name) + sum(data));
  return record;
}

std::string OneBlockFile(const std::string& name, const std::string& stream, size_t inflatedSize,
                         const std::string& data) {
  // The packer stores a file of one byte as it is: its size, then the byte.
  const std::string sound = CompressedDistributable({MakeEntry(name, "?"), MakeEntry("run.exe", "x", true)});
  const size_t soundRecord = size_t(runpack::RecordSize(name.size(), 4 + 1));
  // Swaps the first record for the given one and keeps the rest, run.exe included. soundRecord
  // must be exactly the size the packer wrote, or the rest would start in the middle of a record.
  return sound.substr(0, kFirstCompressedRecord) + OneBlockRecord(name, stream, inflatedSize, data) +
         sound.substr(kFirstCompressedRecord + soundRecord);
}

std::vector<std::string> WriteSizes(const std::string& name) {
  std::vector<std::string> sizes;
  // The space ends the name, so "a" does not also match "a.exe".
  std::string prefix = kWork + name + " ";
  for (const auto& c : fake::CallsOf("WriteFile"))
    if (c.detail.rfind(prefix, 0) == 0) sizes.push_back(c.detail.substr(prefix.size()));
  return sizes;
}

uint32_t RunWith(const std::string& selfBytes) {
  fake::PutFile(fake::Sys().modulePath, selfBytes);
  return fake::RunStub();
}

namespace {

// Trims trailing blanks, control bytes and dots; the cast keeps bytes from 0x80 up from counting
// as negative. A text with %1 takes the subject there and drops the separator. An unknown code
// leaves the text empty.
std::string Joined(const std::string& subject, uint32_t code, const std::string& separator) {
  std::string text = fake::Sys().messages.count(code) ? fake::Sys().messages[code] : "";
  while (!text.empty() && (uint8_t(text.back()) < 0x21 || text.back() == '.')) text.pop_back();
  size_t insert = text.find("%1");
  if (insert != std::string::npos) return text.replace(insert, 2, subject);
  return subject + separator + text;
}

}  // namespace

std::string MessageFor(const std::string& subject, uint32_t code) { return Joined(subject, code, "\r\n\r\n"); }

std::string LineFor(const std::string& subject, uint32_t code) { return Joined(subject, code, ": ") + "\r\n"; }

std::vector<std::string> LeftInTemp() { return fake::ListTree("C:\\TEMP"); }

std::vector<std::string> Before() { return fake::ListTree("C:"); }

std::vector<std::string> LeftSince(const std::vector<std::string>& before) {
  std::vector<std::string> left;
  for (const std::string& path : fake::ListTree("C:"))
    if (std::find(before.begin(), before.end(), path) == before.end()) left.push_back(path);
  return left;
}

}  // namespace testing_support
