// Writes the fuzz targets' seed corpora: payloads (without the executable
// image, which the target puts in front) that the packer's library encodes,
// valid ones and one for each way a scan can fail; and, into a second folder,
// deflate streams for the decoder's target.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pack/build/deflate.h"
#include "pack/packer.h"

namespace {

// The date and time are a fixed value, so the clock does not enter the seeds. Nothing is checked
// here: a name such as "" or "..\\x.exe" goes through as given, which the seeds for failing scans
// depend on.
runpack::Entry Make(const std::string& name, const std::string& data, bool run = false, uint32_t attributes = 0x20) {
  runpack::Entry e;
  e.name = name;
  e.data.assign(data.begin(), data.end());
  e.run = run;
  e.attributes = attributes;
  e.fileDateTime = 0x5A8F6000;
  return e;
}

std::string Encode(const std::vector<runpack::Entry>& entries) {
  std::vector<uint8_t> bytes = runpack::EncodePayload(entries);
  return std::string(bytes.begin(), bytes.end());
}

std::string Compressed(const std::vector<runpack::Entry>& entries) {
  std::vector<uint8_t> bytes = runpack::EncodeCompressedPayload(entries, 9);
  return std::string(bytes.begin(), bytes.end());
}

// The launch record of the options in front of a payload.
std::string Launch(const runpack::LaunchOptions& options, const std::string& payload) {
  // The record goes directly in front of the payload, whose own bytes stay as they were encoded.
  std::vector<uint8_t> bytes = runpack::EncodeLaunchRecord(runpack::ParseLaunchOptions(options));
  return std::string(bytes.begin(), bytes.end()) + payload;
}

// The launch record with the names mark, before the payload: every name is UTF-8.
std::string Utf8Names(const std::string& payload) {
  // Only the mark is set, and the payload is not encoded again. Name bytes that are not valid
  // UTF-8, such as "caf\xE9.exe", therefore reach the seed unchanged.
  runpack::LaunchSettings settings;
  settings.utf8Names = true;
  std::vector<uint8_t> record = runpack::EncodeLaunchRecord(settings);
  return std::string(record.begin(), record.end()) + payload;
}

// Builds an entry header by hand, so that its sizes may disagree with what follows. The flag is
// byte 0, the name length bytes 1 to 4 and the data size bytes 5 to 8, low byte first; the other
// eight stay zero. Header(1, 5, 1000) starts 01, 05 00 00 00, E8 03 00 00.
std::string Header(uint8_t flag, uint32_t nameLength, uint32_t dataSize) {
  std::string h(17, '\0');
  h[0] = char(flag);
  for (int i = 0; i < 4; ++i) h[1 + i] = char(nameLength >> (8 * i)), h[5 + i] = char(dataSize >> (8 * i));
  return h;
}

// Binary mode keeps line-end bytes in the seed as they are. A seed of the same name from an
// earlier run is replaced.
void WriteSeed(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_seeds DIR [DECODER-DIR]\n");
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  // The sound payload that the cut and altered seeds below are made from. After its 17-byte header
  // comes the name, so the "bad-checksum" seed's s[17] is the name's first letter: 'a' (0x61)
  // becomes 0x60 while the header stays the same.
  const std::string one = Encode({Make("a.exe", "abc", true)});
  const std::string terminator(17, '\0');
  // The first of each pair becomes the file name. 524289 is one byte more than 524288, so that
  // data needs a second chunk. Some literals are split, as in "\xA9" "es", because a hexadecimal
  // escape would otherwise take the following e or b as another digit.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"one", one},
      {"nested", Encode({Make("bin\\a.exe", "program", true), Make("bin\\data\\b.txt", "b", false, 0x21),
                         Make("empty", ""), Make("c.txt", "c")})},
      {"two-chunks", Encode({Make("a.exe", std::string(524289, 'x'), true)})},
      {"two-marked", Encode({Make("a.exe", "1", true), Make("b.exe", "2", true)})},
      {"none-marked", Encode({Make("a.txt", "1"), Make("b.txt", "2")})},
      {"same-name", Encode({Make("a.exe", "1", false, 0x21), Make("a.exe", "2", true)})},
      {"empty-name", Encode({Make("", "1", true)})},
      {"leaves-folder", Encode({Make("..\\x.exe", "1", true)})},
      {"terminator-first", terminator},
      {"only-empty-files", Encode({Make("a.exe", "", true)})},
      {"no-terminator", one.substr(0, one.size() - 17)},
      {"cut-terminator", one.substr(0, one.size() - 5)},
      {"data-past-end", Header(1, 5, 1000) + "a.exe" + "abc"},
      // Compressed: deflated and stored entries, two blocks, and a block damaged.
      {"compressed", Compressed({Make("bin\\a.exe", std::string(3000, 'a') + "program", true),
                                 Make("bin\\b.txt", "b", false, 0x21), Make("empty", "")})},
      {"compressed-two-blocks", Compressed({Make("a.exe", std::string(524289, 'x'), true)})},
      {"compressed-damaged", [] {
         std::string s = Compressed({Make("a.exe", std::string(5000, 'y') + "z", true)});
         // Counted from the end, because the deflated length is not known here: this is the
         // seventh byte in front of the 17-byte terminator. Flipping a bit is sure to change the
         // byte, whatever it held.
         s[s.size() - 17 - 4 - 3] ^= 0x40;
         return s;
       }()},
      {"negative-name", Header(1, 0xFFFFFFFF, 3) + terminator},
      {"wrapping-sizes", Header(1, 0x7FFFFFFF, 0x7FFFFFFF) + terminator},
      {"bad-checksum", [&] { std::string s = one; s[17] ^= 1; return s; }()},
      // Launch records: a template with a start folder and a base, a system program, and compressed.
      {"launch", Launch({.arguments = "-x \"%D\" %* %E %%", .startFolder = "caller", .unpackTo = "{localappdata}\\App"},
                        one)},
      {"launch-system", Launch({.arguments = "/c \"%D\\a.txt\"", .runSystem = "{system}\\cmd.exe", .unpackTo = "{beside}"},
                               Encode({Make("a.txt", "1")}))},
      {"launch-compressed",
       Launch({.startFolder = "unpacked", .unpackTo = "{temp}\\x"}, Compressed({Make("a.exe", std::string(3000, 'a'), true)}))},
      // UTF-8 names: Latin, Cyrillic, CJK and an emoji; compressed; refused ones.
      {"utf8-names", Utf8Names(Encode({Make("Caf\xC3\xA9.exe", "program", true),
                                       Make("Donn\xC3\xA9" "es\\na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt", "1"),
                                       Make("\xD0\x94\xD0\xBE\xD0\xBC\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt", "2"),
                                       Make("\xE6\x95\xB0\xE6\x8D\xAE\\\xE6\x96\x87\xE4\xBB\xB6.txt", "3"),
                                       Make("\xF0\x9F\x98\x80", "4")}))},
      {"utf8-compressed", Utf8Names(Compressed({Make("\xE6\x95\xB0\\a.exe", std::string(3000, 'a'), true),
                                                Make("\xD0\x94.txt", "b")}))},
      {"utf8-overlong", Utf8Names(Encode({Make("a\xC0\xAF" "b.exe", "1", true)}))},
      {"utf8-device", Utf8Names(Encode({Make("COM\xC2\xB9.txt", "1"), Make("a.exe", "2", true)}))},
      {"utf8-trailing-dot", Utf8Names(Encode({Make("d\xC3\xA9.\\a.exe", "1", true)}))},
      {"utf8-ansi-bytes", Utf8Names(Encode({Make("caf\xE9.exe", "1", true)}))},
  };
  for (const auto& [name, bytes] : seeds) WriteSeed(std::filesystem::path(argv[1]) / name, bytes);
  // The decoder's target: two bytes of declared size, then one deflate stream.
  if (argc > 2) {
    std::filesystem::create_directories(argv[2]);
    std::string text;
    // The phrase repeats while the number changes, so the stream has both long repeats and fresh
    // digits. The numbers run 0, 919, 838 and so on, with no repeat within the 300 lines.
    for (int i = 0; i < 300; ++i) text += "extract the folder " + std::to_string(i * 7919 % 1000) + "\r\n";
    std::string binary;
    // Six zeros follow each byte taken from i * 31, of which the low eight bits are kept: i = 7
    // gives 217, i = 14 gives 434 and so 178.
    for (int i = 0; i < 4000; ++i) binary += char(i % 7 == 0 ? i * 31 : 0);
    const std::pair<const char*, std::string> streams[] = {
        {"text", text}, {"binary", binary}, {"run", std::string(3000, 'r')}, {"short", "abcabcabd"}};
    runpack::Deflater deflater(9);
    for (const auto& [name, data] : streams) {
      std::vector<uint8_t> packed;
      deflater.Deflate(reinterpret_cast<const uint8_t*>(data.data()), data.size(), packed);
      // The length 2 is needed because the second byte is zero and would end a plain C string. The
      // decoder's target reads the pair as 16 and makes 16 * 9 + 1 = 145 of it, a size it uses
      // once a changed stream is refused by zlib.
      WriteSeed(std::filesystem::path(argv[2]) / name, std::string("\x10\x00", 2) + std::string(packed.begin(), packed.end()));
    }
  }
  return 0;
}
