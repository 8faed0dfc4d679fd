#include "tests/unit/test_support.h"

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

std::vector<std::string> WriteSizes(const std::string& name) {
  std::vector<std::string> sizes;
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

}  // namespace testing_support
