// What `runpack list` shows: a table for people, and JSON with every field for
// scripts, which also gets the stored name bytes since a name shown in UTF-8
// may not say which bytes the stub will use.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "pack/packer.h"
#include "pack/image/resources.h"

namespace runpack {

namespace {

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::uint64_t TotalBytes(const Distributable& archive) {
  std::uint64_t total = 0;
  for (const StoredEntry& e : archive.entries) total += e.size;
  return total;
}

std::uint64_t PackedBytes(const Distributable& archive) {
  std::uint64_t total = 0;
  for (const StoredEntry& e : archive.entries) total += std::uint64_t(e.header.DataSize);
  return total;
}

// What the packed bytes are of the file's, in per cent; "-" for an empty file.
std::string Ratio(std::uint64_t packed, std::uint64_t size) {
  if (size == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * double(packed) / double(size));
  return text;
}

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
    for (const auto& [key, value] : image.versionStrings) out += "  " + Printable(key) + ": " + Printable(value) + "\n";
  }
  out += "Execution level: " + (image.executionLevel.empty() ? std::string("none named") : image.executionLevel) + "\n";
  if (image.credit) out += "Credit: " + Printable(*image.credit) + "\n";
  if (image.caption) out += "Error box caption: " + Printable(*image.caption) + "\n";
  return out;
}

nlohmann::ordered_json JsonImage(const ImageInfo& image) {
  nlohmann::ordered_json out;
  out["storedChecksum"] = image.storedChecksum;
  out["computedChecksum"] = image.computedChecksum;
  out["resourceProblem"] = image.resourceProblem;
  out["icons"] = image.icons;
  out["fileVersion"] = image.fileVersion;
  out["productVersion"] = image.productVersion;
  nlohmann::ordered_json strings = nlohmann::ordered_json::object();
  for (const auto& [key, value] : image.versionStrings) strings[key] = value;
  out["versionStrings"] = std::move(strings);
  out["executionLevel"] = image.executionLevel;
  out["credit"] = image.credit ? nlohmann::ordered_json(*image.credit) : nlohmann::ordered_json(nullptr);
  out["caption"] = image.caption ? nlohmann::ordered_json(*image.caption) : nlohmann::ordered_json(nullptr);
  return out;
}

// null without a launch record; each setting null when the record leaves it out.
nlohmann::ordered_json JsonLaunch(const Distributable& archive) {
  if (!archive.launch) return nullptr;
  const LaunchSettings& launch = *archive.launch;
  nlohmann::ordered_json out;
  out["offset"] = archive.launchOffset;
  out["arguments"] = launch.arguments ? nlohmann::ordered_json(res::Utf16ToUtf8(*launch.arguments)) : nullptr;
  out["systemProgram"] = launch.systemProgram ? nlohmann::ordered_json(FormatSystemProgram(*launch.systemProgram)) : nullptr;
  out["startFolder"] = launch.startFolder
                           ? nlohmann::ordered_json(*launch.startFolder == payload::kStartInCaller ? "caller" : "unpacked")
                           : nullptr;
  out["unpackTo"] = launch.unpackBase ? nlohmann::ordered_json(FormatUnpackBase(*launch.unpackBase)) : nullptr;
  out["windowText"] = launch.windowText ? nlohmann::ordered_json({{"lines", {launch.windowText->first, launch.windowText->second}},
                                                                 {"charset", launch.windowText->charset}})
                                        : nullptr;
  out["noWindow"] = launch.noWindow;
  if (launch.cache) {
    out["cache"] = {{"mode", launch.cache->mode == payload::kCacheVerified ? "verify" : "on"}, {"key", launch.cache->key},
                    {"folder", launch.cache->app}};
  } else {
    out["cache"] = nullptr;
  }
  out["utf8Names"] = launch.utf8Names;
  return out;
}

}  // namespace

std::string FormatAttributes(std::uint32_t attributes) {
  constexpr std::uint32_t kShown = kAttributeReadOnly | kAttributeHidden | kAttributeSystem | kAttributeArchive;
  if ((attributes & ~kShown) != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", attributes);
    return text;
  }
  std::string text = "----";
  if (attributes & kAttributeReadOnly) text[0] = 'R';
  if (attributes & kAttributeHidden) text[1] = 'H';
  if (attributes & kAttributeSystem) text[2] = 'S';
  if (attributes & kAttributeArchive) text[3] = 'A';
  return text;
}

// A compressed payload gets two more columns: the bytes its record holds
// for the file (size, blocks and their lengths included) and what that is of the file.
std::string FormatListing(const Distributable& archive, int given) {
  const int codePage = NamesCodePage(archive, given);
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
    std::snprintf(line, sizeof line, "%s  %-10s  ", FormatDosDateTime(e.header.FileDateTime).c_str(),
                  FormatAttributes(e.header.FileAttributes).c_str());
    out += line;
    out += StoredNameToUtf8(e.name, codePage);
    out += '\n';
  }
  const std::size_t files = archive.entries.size();
  out += std::to_string(files) + (files == 1 ? " file, " : " files, ") + std::to_string(TotalBytes(archive)) + " bytes";
  if (packed)
    out += ", packed into " + std::to_string(PackedBytes(archive)) + " bytes (" +
           Ratio(PackedBytes(archive), TotalBytes(archive)) + ")";
  out += '\n';
  out += "Personality: " +
         (archive.programKnown ? ExplainPersonality(archive.subsystem, archive.programSubsystem)
                               : DescribePersonality(archive.subsystem)) +
         "\n";
  if (archive.launch) out += FormatLaunch(*archive.launch);
  if (archive.image) out += FormatImage(*archive.image);
  return out;
}

std::string FormatListingJson(const Distributable& archive, int given, const std::vector<std::string>& problems) {
  const int codePage = NamesCodePage(archive, given);
  nlohmann::ordered_json doc;
  doc["fileSize"] = archive.fileSize;
  doc["payloadStart"] = archive.payloadStart;
  doc["subsystem"] = archive.subsystem;
  doc["console"] = archive.subsystem == payload::kSubsystemConsole;
  // The program to run's Subsystem field, which the personality follows unless an option said otherwise.
  doc["programSubsystem"] =
      archive.programSubsystem ? nlohmann::ordered_json(*archive.programSubsystem) : nlohmann::ordered_json(nullptr);
  doc["codePage"] = codePage;
  doc["compressed"] = archive.compressed;
  doc["launch"] = JsonLaunch(archive);
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const StoredEntry& e : archive.entries) {
    nlohmann::ordered_json entry;
    entry["name"] = StoredNameToUtf8(e.name, codePage);
    entry["nameBytes"] = Hex(e.name);
    entry["run"] = e.header.RunFlag != 0;
    entry["size"] = e.size;
    entry["packedSize"] = e.header.DataSize;
    entry["deflated"] = e.deflated;
    if (e.size != 0) entry["ratio"] = std::round(double(e.header.DataSize) / double(e.size) * 10000) / 10000;
    entry["dateTime"] = FormatDosDateTime(e.header.FileDateTime);
    entry["dosDateTime"] = e.header.FileDateTime;
    entry["attributes"] = e.header.FileAttributes;
    entry["attributeLetters"] = FormatAttributes(e.header.FileAttributes);
    entry["offset"] = e.offset;
    entry["dataOffset"] = e.dataOffset;
    entry["storedChecksum"] = e.storedChecksum;
    entry["computedChecksum"] = e.computedChecksum;
    entry["checksumOk"] = e.storedChecksum == e.computedChecksum;
    entries.push_back(std::move(entry));
  }
  doc["entries"] = std::move(entries);
  if (archive.image) doc["image"] = JsonImage(*archive.image);
  // A payload cut short has no terminator to tell of.
  if (archive.damage.empty()) {
    doc["terminatorOffset"] = archive.terminatorOffset;
    doc["bytesAfterTerminator"] = archive.bytesAfterTerminator;
  }
  doc["files"] = archive.entries.size();
  doc["bytes"] = TotalBytes(archive);
  doc["packedBytes"] = PackedBytes(archive);
  doc["problems"] = problems;
  // Names shown with \xNN for bytes the code page lacks are valid UTF-8; a
  // byte that is not would be replaced rather than stop the listing.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace runpack
