// Unpacking on the host. The payload is checked whole before anything is
// written; the files then go into a fresh temporary folder beside the target,
// where nothing but this process creates anything, so no link can redirect a
// write; only when every checksum has matched again do they move into place.
#include <map>
#include <set>

#include "pack/host.h"
#include "pack/packer.h"

namespace runpack {

namespace {

using payload::i32;
using payload::u8;

namespace fs = std::filesystem;

std::string Where(const StoredEntry& e, std::size_t index, int codePage) {
  return "entry " + std::to_string(index + 1) + " at offset " + std::to_string(e.offset) + " (\"" +
         StoredNameToUtf8(e.name, codePage) + "\")";
}

void DefaultWarn(const std::string& message) { host::WriteText(2, "runpack: warning: " + message + "\n"); }

// The stub refuses these; on a Windows host, so does the file system for
// names it cannot hold (a device name would even be opened as the device).
bool Blocks(const Finding& f) { return f.stubRefuses || (host::kWindows && f.nameRule); }

struct Planned {
  std::vector<std::string> parts;  // folder levels and file name, UTF-8
  fs::path relative;
};

fs::path Join(const std::vector<std::string>& parts, std::size_t count) {
  fs::path p;
  for (std::size_t i = 0; i < count; ++i) p /= host::PathFromUtf8(parts[i]);
  return p;
}

// Where the files go, and how: renaming the whole temporary folder into a
// target that is missing or empty, or moving each file into one that is not.
struct Target {
  fs::path folder;
  bool merge = false;
};

// "out/", "." and "a/../out" name the folder the temporary one goes beside.
fs::path Normalized(const fs::path& folder) {
  fs::path p = fs::absolute(folder).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

Target ChooseTarget(const ExtractOptions& o) {
  Target t{Normalized(o.folder), false};
  host::Presence presence = host::LookAt(t.folder);
  bool linked = false;
  if (presence == host::Presence::kLink) {
    // The folder named on the command line may itself be a link; nothing below it may.
    if (host::StatFollowing(t.folder).kind != host::Kind::kFolder)
      throw Error(host::PathText(o.folder) + ": is no folder");
    t.folder = fs::canonical(t.folder);
    presence = host::Presence::kFolder;
    linked = true;
  }
  switch (presence) {
    case host::Presence::kMissing: {
      const fs::path parent = t.folder.parent_path();
      const std::optional<host::Metadata> meta = host::StatIfPresent(parent);
      if (!meta || meta->kind != host::Kind::kFolder)
        throw Error(host::PathText(o.folder) + ": the folder to create it in, " + host::PathText(parent) +
                    ", does not exist");
      return t;
    }
    case host::Presence::kFolder:
      if (!host::FolderNames(t.folder).empty()) {
        if (!o.force)
          throw Error(host::PathText(o.folder) +
                      ": is not empty; give --force to extract into it anyway, replacing files of the same names");
        t.merge = true;
      }
      // Renaming onto the link would replace the link, not fill its folder.
      t.merge = t.merge || linked;
      return t;
    default:
      throw Error(host::PathText(o.folder) + ": is no folder");
  }
}

// Before a single file moves into a folder that holds others, everything in
// the way is found: links (which a move could follow), files where a folder
// is needed, and folders where a file goes.
void CheckMergePaths(const fs::path& folder, const std::map<fs::path, std::uint32_t>& files) {
  for (const auto& [relative, attributes] : files) {
    fs::path at = folder;
    bool missing = false;
    std::size_t level = 0;
    const std::size_t levels = std::size_t(std::distance(relative.begin(), relative.end()));
    for (const fs::path& part : relative) {
      at /= part;
      const bool leaf = ++level == levels;
      if (missing) break;
      switch (host::LookAt(at)) {
        case host::Presence::kMissing:
          missing = true;
          break;
        case host::Presence::kLink:
          throw Error(host::PathText(at) + ": is a symbolic link; runpack does not write through links");
        case host::Presence::kFolder:
          if (leaf) throw Error(host::PathText(at) + ": is a folder, where the packed file of that name would go");
          break;
        case host::Presence::kFile:
          if (!leaf)
            throw Error(host::PathText(at) + ": is a file, but " + host::PathText(relative) +
                        " needs it to be a folder");
          break;
        case host::Presence::kOther:
          throw Error(host::PathText(at) + ": is in the way (neither a file nor a folder)");
      }
    }
  }
}

void MakeFolders(const fs::path& base, const fs::path& relative, std::set<fs::path>& made) {
  fs::path at = base;
  fs::path sofar;
  const auto end = std::prev(relative.end());
  for (auto it = relative.begin(); it != end; ++it) {
    at /= *it;
    sofar /= *it;
    if (made.insert(sofar).second) host::MakeFolder(at);
  }
}

}  // namespace

ExtractResult ExtractDistributable(const ExtractOptions& o) {
  const auto warn = o.warn ? o.warn : DefaultWarn;
  const int codePage = o.codePage;
  if (o.file.empty()) throw Error("no distributable to extract was named");
  if (o.folder.empty()) throw Error("no folder to extract into was named");
  const std::string file = host::PathText(o.file);
  const Distributable archive = ReadDistributable(o.file);

  std::vector<std::string> blocking;
  for (const Finding& f : Examine(archive, codePage)) {
    if (Blocks(f))
      blocking.push_back(f.text);
    else if (f.severity != Finding::kNote)
      warn(file + ": " + f.text);
  }
  if (!blocking.empty()) {
    std::string message = file + ": " + blocking.front();
    if (blocking.size() > 1)
      message += " (and " + std::to_string(blocking.size() - 1) + " more; 'runpack verify' lists them all)";
    throw Error(message + "; nothing was extracted");
  }

  std::vector<Planned> planned;
  // Windows finds a file or folder whatever the letter case of its name: each
  // level keeps the spelling it first came with, so that names equal but for
  // case land in one file, the later entry's, as on Windows.
  std::map<std::string, std::string> spelling;
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    const StoredEntry& e = archive.entries[i];
    Planned p;
    try {
      p.parts = StoredNameToHostParts(e.name, codePage);
    } catch (const Error& error) {
      throw Error(file + ": " + Where(e, i, codePage) + ": " + error.what() + "; nothing was extracted");
    }
    std::string key;
    for (std::string& part : p.parts) {
      key += CaseKeyOfUtf8(part) + '/';
      part = spelling.emplace(key, part).first->second;
    }
    p.relative = Join(p.parts, p.parts.size());
    planned.push_back(std::move(p));
  }

  const Target target = ChooseTarget(o);
  const host::InterruptGuard guard;
  const fs::path temporary = host::MakeTemporaryFolder(target.folder);
  ExtractResult result;
  BuildProgress progress;
  progress.filesTotal = archive.entries.size();
  for (const StoredEntry& e : archive.entries) progress.bytesTotal += e.size;
  const auto tell = [&o, &progress] {
    if (o.progress) o.progress(progress);
    if (host::PendingInterrupt() != 0) throw Error("interrupted; nothing was extracted");
  };
  try {
    host::Reader in(o.file);
    if (in.Info().size != archive.fileSize) throw Error(file + ": changed while it was being extracted");
    in.ExpectSequential();
    const ReadAt readAt = [&in, &file](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
      if (in.ReadAt(offset, buffer, count) != count) throw Error(file + ": became shorter while it was being extracted");
      return true;
    };
    std::set<fs::path> made;
    std::map<fs::path, std::uint32_t> files;  // the last entry of each name wins, as in the stub
    for (std::size_t i = 0; i < archive.entries.size(); ++i) {
      const StoredEntry& e = archive.entries[i];
      const Planned& p = planned[i];
      MakeFolders(temporary, p.relative, made);
      host::NewFile out(temporary / p.relative);
      std::uint32_t sum = payload::ByteSum(reinterpret_cast<const u8*>(e.name.data()), i32(e.name.size()));
      const std::string damage = ReadEntryFile(readAt, e, [&](const std::uint8_t* bytes, std::size_t count) {
        sum += payload::ByteSum(bytes, i32(count));
        out.Write(bytes, count);
        progress.bytesDone += count;
        tell();
      });
      if (!damage.empty())
        throw Error(file + ": " + Where(e, i, codePage) + ": damaged compressed data while extracting (the file "
                    "changed?): " + damage);
      std::uint8_t stored[payload::kChecksumSize];
      readAt(e.dataOffset + std::uint64_t(e.header.DataSize), stored, sizeof stored);
      if (payload::ReadU32(stored) != sum)
        throw Error(file + ": " + Where(e, i, codePage) + ": checksum mismatch while extracting (the file changed?)");
      out.Finish(DosDateTimeToSeconds(e.header.FileDateTime));
      files[p.relative] = e.header.FileAttributes;
      result.bytes += e.size;
      ++result.files;
      ++progress.filesDone;
      tell();
    }
    // Read-only files last, so that a later entry of the same name could
    // still replace its file.
    for (const auto& [relative, attributes] : files) host::ApplyAttributes(temporary / relative, attributes);
    host::OpenTemporaryFolder(temporary);

    if (!target.merge) {
      host::Rename(temporary, target.folder);
      return result;
    }
    CheckMergePaths(target.folder, files);
    std::set<fs::path> madeInTarget;
    for (const auto& [relative, attributes] : files) {
      MakeFolders(target.folder, relative, madeInTarget);
      host::Rename(temporary / relative, target.folder / relative);
    }
  } catch (...) {
    host::RemoveTree(temporary);
    throw;
  }
  host::RemoveTree(temporary);
  return result;
}

}  // namespace runpack
