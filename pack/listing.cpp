// What `runpack list` shows: a table for people, and JSON with every field for
// scripts, which also gets the stored name bytes since a name shown in UTF-8
// may not say which bytes the stub will use.
#include <cstdio>

#include "pack/packer.h"

namespace runpack {

namespace {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Turns each byte into two lower-case hex digits, high half first. The cast to unsigned char
// matters where char is signed: a name byte such as 0xE9 would otherwise be negative and index in
// front of the table. With it, 0xE9 gives digits 14 and 9, "e9".
std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Adds up the unpacked sizes, in 64 bits so that many large files do not wrap the sum. An archive
// without entries gives 0, which Ratio then shows as "-".
std::uint64_t TotalBytes(const Distributable& archive) {
  std::uint64_t total = 0;
  for (const StoredEntry& e : archive.entries) total += e.size;
  return total;
}

// The counterpart of TotalBytes for the bytes held in the records. DataSize is widened before the
// addition, so the sum is made in 64 bits.
std::uint64_t PackedBytes(const Distributable& archive) {
  std::uint64_t total = 0;
  for (const StoredEntry& e : archive.entries) total += std::uint64_t(e.header.DataSize);
  return total;
}

// What the packed bytes are of the file's, in per cent; "-" for an empty file.
std::string Ratio(std::uint64_t packed, std::uint64_t size) {
  // Keeps the division below from dividing by zero.
  if (size == 0) return "-";
  char text[32];
  // Multiplied by 100 as a double, so nothing is cut off by integer division: 250 packed of 1000
  // gives "25.0%".
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * double(packed) / double(size));
  return text;
}

// The separator goes in front of an item once there is text already, so none leads or trails: "a"
// and "b" give "a, b", and an empty list gives "".
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// What Explorer shows of the distributable.
std::string FormatImage(const ImageInfo& image) {
  if (!image.resourceProblem.empty()) return "Resources: cannot be read: " + image.resourceProblem + "\n";
  std::string out = "Icon: " + (image.icons.empty() ? std::string("none") : Joined(image.icons)) + "\n";
  if (image.fileVersion.empty() && image.versionStrings.empty()) {
    out += "Version information: none\n";
  } else {
    out += "Version: file " + image.fileVersion + ", product " + image.productVersion + "\n";
    for (const auto& [key, value] : image.versionStrings) out += "  " + key + ": " + value + "\n";
  }
  out += "Execution level: " + (image.executionLevel.empty() ? std::string("none named") : image.executionLevel) + "\n";
  if (image.credit) out += "Credit: " + *image.credit + "\n";
  return out;
}

std::string JsonImage(const ImageInfo& image) {
  std::string out = "  \"image\": {\"storedChecksum\": " + std::to_string(image.storedChecksum);
  out += ", \"computedChecksum\": " + std::to_string(image.computedChecksum);
  out += ", \"resourceProblem\": " + JsonString(image.resourceProblem);
  out += ", \"icons\": [";
  for (std::size_t i = 0; i < image.icons.size(); ++i) out += (i ? ", " : "") + JsonString(image.icons[i]);
  out += "], \"fileVersion\": " + JsonString(image.fileVersion);
  out += ", \"productVersion\": " + JsonString(image.productVersion);
  out += ", \"versionStrings\": {";
  for (std::size_t i = 0; i < image.versionStrings.size(); ++i)
    out += (i ? ", " : "") + JsonString(image.versionStrings[i].first) + ": " + JsonString(image.versionStrings[i].second);
  out += "}, \"executionLevel\": " + JsonString(image.executionLevel);
  out += ", \"credit\": " + (image.credit ? JsonString(*image.credit) : std::string("null")) + "},\n";
  return out;
}

}  // namespace

std::string FormatAttributes(std::uint32_t attributes) {
  // A single bit outside these four turns the whole value into hex, so letters never hide an
  // attribute they cannot express.
  constexpr std::uint32_t kShown = kAttributeReadOnly | kAttributeHidden | kAttributeSystem | kAttributeArchive;
  if ((attributes & ~kShown) != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", attributes);
    return text;
  }
  // Each letter has a fixed place, which keeps the column readable: read-only with archive gives
  // "R--A", and no attributes "----".
  std::string text = "----";
  if (attributes & kAttributeReadOnly) text[0] = 'R';
  if (attributes & kAttributeHidden) text[1] = 'H';
  if (attributes & kAttributeSystem) text[2] = 'S';
  if (attributes & kAttributeArchive) text[3] = 'A';
  return text;
}

// A compressed payload gets two more columns: the bytes its record holds
// for the file (size, blocks and their lengths included) and what that is of the file.
std::string FormatListing(const Distributable& archive, int codePage) {
  // Chooses the heading here and the extra columns in each row below; the widths in the format
  // strings must stay in step with the headings.
  const bool packed = archive.compressed;
  std::string out = packed ? "Run        Size       Packed   Ratio  Date       Time      Attributes  Name\n"
                           : "Run        Size  Date       Time      Attributes  Name\n";
  for (const StoredEntry& e : archive.entries) {
    char line[128];
    std::snprintf(line, sizeof line, "%-3s %11llu  ", e.header.RunFlag ? "*" : "", (unsigned long long)e.size);
    out += line;
    if (packed) {
      std::snprintf(line, sizeof line, "%11d  %6s  ", e.header.DataSize, Ratio(std::uint64_t(e.header.DataSize), e.size).c_str());
      out += line;
    }
    // Ten places for the attributes hold the longest form, "0x" and eight digits.
    std::snprintf(line, sizeof line, "%s  %-10s  ", FormatDosDateTime(e.header.FileDateTime).c_str(),
                  FormatAttributes(e.header.FileAttributes).c_str());
    out += line;
    // Appended directly and not through the fixed buffer, so a long name is not cut.
    out += StoredNameToUtf8(e.name, codePage);
    out += '\n';
  }
  const std::size_t files = archive.entries.size();
  out += std::to_string(files) + (files == 1 ? " file, " : " files, ") + std::to_string(TotalBytes(archive)) + " bytes";
  if (packed)
    out += ", packed into " + std::to_string(PackedBytes(archive)) + " bytes (" +
           Ratio(PackedBytes(archive), TotalBytes(archive)) + ")";
  out += '\n';
  out += "Personality: " + DescribePersonality(archive.subsystem) + "\n";
  if (archive.image) out += FormatImage(*archive.image);
  return out;
}

std::string FormatListingJson(const Distributable& archive, int codePage) {
  std::string out = "{\n";
  out += "  \"fileSize\": " + std::to_string(archive.fileSize) + ",\n";
  out += "  \"payloadStart\": " + std::to_string(archive.payloadStart) + ",\n";
  out += "  \"subsystem\": " + std::to_string(archive.subsystem) + ",\n";
  out += std::string("  \"console\": ") + (archive.subsystem == payload::kSubsystemConsole ? "true" : "false") + ",\n";
  out += "  \"codePage\": " + std::to_string(codePage) + ",\n";
  out += std::string("  \"compressed\": ") + (archive.compressed ? "true" : "false") + ",\n";
  out += "  \"entries\": [";
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    const StoredEntry& e = archive.entries[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"name\": " + JsonString(StoredNameToUtf8(e.name, codePage));
    out += ", \"nameBytes\": \"" + Hex(e.name) + "\"";
    out += std::string(", \"run\": ") + (e.header.RunFlag ? "true" : "false");
    out += ", \"size\": " + std::to_string(e.size);
    out += ", \"packedSize\": " + std::to_string(e.header.DataSize);
    out += std::string(", \"deflated\": ") + (e.deflated ? "true" : "false");
    if (e.size != 0) {
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, "%.4f", double(e.header.DataSize) / double(e.size));
      out += std::string(", \"ratio\": ") + ratio;
    }
    out += ", \"dateTime\": \"" + FormatDosDateTime(e.header.FileDateTime) + "\"";
    out += ", \"dosDateTime\": " + std::to_string(e.header.FileDateTime);
    out += ", \"attributes\": " + std::to_string(e.header.FileAttributes);
    out += ", \"attributeLetters\": \"" + FormatAttributes(e.header.FileAttributes) + "\"";
    out += ", \"offset\": " + std::to_string(e.offset);
    out += ", \"dataOffset\": " + std::to_string(e.dataOffset);
    out += ", \"storedChecksum\": " + std::to_string(e.storedChecksum);
    out += ", \"computedChecksum\": " + std::to_string(e.computedChecksum);
    out += std::string(", \"checksumOk\": ") + (e.storedChecksum == e.computedChecksum ? "true" : "false") + "}";
  }
  out += archive.entries.empty() ? "],\n" : "\n  ],\n";
  if (archive.image) out += JsonImage(*archive.image);
  out += "  \"terminatorOffset\": " + std::to_string(archive.terminatorOffset) + ",\n";
  out += "  \"bytesAfterTerminator\": " + std::to_string(archive.bytesAfterTerminator) + ",\n";
  out += "  \"files\": " + std::to_string(archive.entries.size()) + ",\n";
  out += "  \"bytes\": " + std::to_string(TotalBytes(archive)) + ",\n";
  out += "  \"packedBytes\": " + std::to_string(PackedBytes(archive)) + "\n";
  out += "}\n";
  return out;
}

}  // namespace runpack
