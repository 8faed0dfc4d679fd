// Everything `runpack verify` reports about a payload that can be walked: what
// the stub would stop on, names Windows cannot hold as they are, and what is
// merely worth knowing. Each finding names the entry and its file offset.
#include <cstdio>
#include <map>

#include "pack/packer.h"
#include "pack/read/where.h"

namespace runpack {

namespace {

using payload::i32;
using payload::u8;

using reading::Where;

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

bool HasSlash(const std::string& stored, int codePage) {
  const auto* bytes = reinterpret_cast<const u8*>(stored.data());
  const i32 length = i32(stored.size());
  for (i32 pos = 0; pos < length;) {
    const i32 end = CharEnd(codePage, bytes, pos, length);
    if (end == pos + 1 && bytes[pos] == '/') return true;
    pos = end;
  }
  return false;
}

// The name as Windows looks it up: either separator, either letter case.
std::string WindowsKey(const std::string& stored, int codePage) {
  std::string name = stored;
  const auto* bytes = reinterpret_cast<const u8*>(name.data());
  const i32 length = i32(name.size());
  for (i32 pos = 0; pos < length;) {
    const i32 end = CharEnd(codePage, bytes, pos, length);
    if (end == pos + 1 && name[std::size_t(pos)] == '/') name[std::size_t(pos)] = '\\';
    pos = end;
  }
  return CaseKey(name, codePage);
}

void CheckEntry(const StoredEntry& e, std::size_t index, int codePage, std::vector<Finding>& out) {
  const std::string where = Where(e, index, codePage);
  if (!e.damage.empty()) {
    out.push_back({Finding::kError, true, false, where + ": damaged compressed data: " + e.damage});
  } else if (e.storedChecksum != e.computedChecksum) {
    const std::uint64_t at = e.dataOffset + std::uint64_t(e.header.DataSize);
    out.push_back({Finding::kError, true, false,
                   where + ": checksum mismatch: stored " + Hex32(e.storedChecksum) + ", computed " +
                       Hex32(e.computedChecksum) + " (the checksum is at offset " + std::to_string(at) + ")"});
  }
  const bool inside = StubTakesName(e.name, codePage);
  if (e.name.empty()) {
    out.push_back({Finding::kError, true, false, where + ": empty name"});
  } else if (!inside) {
    out.push_back({Finding::kError, true, false, where + ": the name " + WhyTheStubRefuses(e.name, codePage)});
  } else if (const std::string problem = StoredNameProblem(e.name, codePage); !problem.empty()) {
    const bool undefined = problem.find("no character in code page") != std::string::npos;
    out.push_back({Finding::kError, false, true,
                   where + ": " + problem + (undefined ? " (is --codepage the one it was built with?)" : "")});
  } else if (HasSlash(e.name, codePage)) {
    out.push_back(
        {Finding::kWarning, false, false, where + ": the name has '/' between folders, which Windows takes for '\\'"});
  }
  if (!e.name.empty() && inside) {
    const NameLength length = CheckStoredNameLength(e.name, codePage);
    if (!length.error.empty()) out.push_back({Finding::kError, false, true, where + ": " + length.error});
    if (!length.warning.empty()) out.push_back({Finding::kWarning, false, false, where + ": " + length.warning});
  }
  if (!IsValidDosDateTime(e.header.FileDateTime))
    out.push_back({Finding::kWarning, false, false,
                   where + ": " + Hex32(e.header.FileDateTime) + " (" + FormatDosDateTime(e.header.FileDateTime) +
                       ") is no valid DOS date and time; the file would keep the time it is extracted at"});
  if ((e.header.FileAttributes & ~kSettableAttributes) != 0)
    out.push_back({Finding::kWarning, false, false,
                   where + ": attributes " + Hex32(e.header.FileAttributes) +
                       " hold bits Windows does not set on files (" +
                       Hex32(e.header.FileAttributes & ~kSettableAttributes) + ")"});
}

// Two names for one file, and a name that is both a file and a folder.
void CheckNamesAreDistinct(const Distributable& archive, int codePage, std::vector<Finding>& out) {
  std::map<std::string, std::size_t> byKey;
  const auto& entries = archive.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name.empty()) continue;
    const auto [it, added] = byKey.emplace(WindowsKey(entries[i].name, codePage), i);
    if (added) continue;
    const std::size_t first = it->second;
    const bool same = entries[first].name == entries[i].name;
    out.push_back(
        {Finding::kError, false, true,
         Where(entries[i], i, codePage) + " and " + Where(entries[first], first, codePage) +
             (same ? " have the same name" : " differ only in letter case, which Windows does not tell apart") +
             "; the later one replaces the earlier"});
    it->second = i;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (const std::string& folder : FolderPrefixes(entries[i].name, codePage)) {
      const auto it = byKey.find(WindowsKey(folder, codePage));
      if (it == byKey.end()) continue;
      out.push_back({Finding::kError, false, true,
                     Where(entries[it->second], it->second, codePage) + " is a file, but " +
                         Where(entries[i], i, codePage) + " needs it to be a folder"});
      break;
    }
  }
}

void CheckRunTarget(const Distributable& archive, int codePage, std::vector<Finding>& out) {
  std::vector<std::size_t> marked;
  for (std::size_t i = 0; i < archive.entries.size(); ++i)
    if (archive.entries[i].header.RunFlag != 0) marked.push_back(i);
  // The stub then starts a program of the system, and refuses a payload that also marks one.
  if (archive.launch && archive.launch->systemProgram) {
    if (!marked.empty())
      out.push_back({Finding::kError, true, false,
                     "entry " + std::to_string(marked[0] + 1) + " is marked to run, but the launch record names "
                     "the system program " + FormatSystemProgram(*archive.launch->systemProgram) +
                     "; the stub runs only one"});
    return;
  }
  if (marked.empty()) {
    out.push_back({Finding::kError, false, false, "no entry is marked as the program to run"});
    return;
  }
  for (const std::size_t i : marked) {
    const std::string& name = archive.entries[i].name;
    if (payload::RunTargetNameExpands(reinterpret_cast<const u8*>(name.data()), i32(name.size())))
      out.push_back({Finding::kError, true, false,
                     Where(archive.entries[i], i, codePage) + ": the program to run has '%' in its name: " +
                         kPercentRefused});
  }
  const std::size_t last = marked.back();
  if (marked.size() > 1) {
    const auto at = [&archive](std::size_t i) { return reading::At(i + 1, archive.entries[i].offset); };
    std::string text = std::to_string(marked.size()) + " entries are marked as the program to run: ";
    for (std::size_t i = 0; i + 1 < marked.size(); ++i) text += (i == 0 ? "" : ", ") + at(marked[i]);
    text += (marked.size() > 2 ? ", and " : " and ") + at(last) + "; the stub runs the last, \"" +
            StoredNameToUtf8(archive.entries[last].name, codePage) + "\"";
    out.push_back({Finding::kWarning, false, false, text});
  }
  if (archive.entries[last].size == 0)
    out.push_back({Finding::kWarning, false, false,
                   Where(archive.entries[last], last, codePage) + ": the program to run is an empty file"});
}

// The headers and resources Explorer and the loader read. A wrong image
// checksum is only a warning: signing tools rewrite it, and Windows checks it
// for drivers alone.
void CheckImage(const ImageInfo& image, std::vector<Finding>& out) {
  if (!image.resourceProblem.empty())
    out.push_back({Finding::kError, false, false, "the resources cannot be read: " + image.resourceProblem});
  if (image.storedChecksum != image.computedChecksum)
    out.push_back({Finding::kWarning, false, false,
                   "the image checksum in the PE header is " + Hex32(image.storedChecksum) + ", but the file sums to " +
                       Hex32(image.computedChecksum)});
  else
    out.push_back({Finding::kNote, false, false, "image checksum " + Hex32(image.computedChecksum) + " is right"});
}

}  // namespace

std::vector<Finding> Examine(const Distributable& archive, int given) {
  const int codePage = NamesCodePage(archive, given);
  std::vector<Finding> out;
  if (!archive.launchProblem.empty()) out.push_back({Finding::kError, true, false, archive.launchProblem});
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    CheckEntry(archive.entries[i], i, codePage, out);
    total += archive.entries[i].size;
  }
  CheckNamesAreDistinct(archive, codePage, out);
  if (total == 0) out.push_back({Finding::kError, true, false, "no entry holds any data"});
  // Only the inflated files can add up to more than the file holds.
  if (total >= payload::kFileSizeLimit)
    out.push_back({Finding::kError, true, false,
                   "the files add up to " + std::to_string(total) + " bytes, more than a distributable can hold"});
  CheckRunTarget(archive, codePage, out);
  if (archive.image) CheckImage(*archive.image, out);
  const std::string after = DescribeBytesAfterPayload(archive);
  if (!after.empty()) out.push_back({Finding::kNote, false, false, after});
  return out;
}

std::vector<std::string> FindProblems(const Distributable& archive, int codePage) {
  std::vector<std::string> problems;
  for (const Finding& f : Examine(archive, codePage))
    if (f.severity == Finding::kError) problems.push_back(f.text);
  return problems;
}

std::string DescribeBytesAfterPayload(const Distributable& archive) {
  if (archive.bytesAfterTerminator == 0) return "";
  const std::uint64_t at = archive.terminatorOffset + payload::kTerminatorSize;
  return std::to_string(archive.bytesAfterTerminator) + (archive.bytesAfterTerminator == 1 ? " byte" : " bytes") +
         " after the payload, from offset " + std::to_string(at) + " (signature?)";
}

}  // namespace runpack
