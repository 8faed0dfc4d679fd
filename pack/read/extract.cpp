// Unpacking on the host. The payload is checked whole before anything is
// written; the files then go into a fresh temporary folder beside the target,
// where nothing but this process creates anything, so no link can redirect a
// write; only when every checksum has matched again do they move into place.
// All of it goes through folders held open, each level entered from the one
// above without following links: a folder of the target that someone swaps
// for a link after it was checked ends the extraction with an error instead
// of sending a file through the link.
#include <functional>
#include <map>
#include <optional>

#include "pack/host/host.h"
#include "pack/packer.h"
#include "pack/read/where.h"

namespace runpack {

namespace {

using payload::i32;
using payload::u8;

namespace fs = std::filesystem;

using reading::Where;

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
    // The folder named on the command line may itself be a link (unless
    // another user may have planted it, as FollowLinks tells); nothing below it may.
    host::FollowLinks(t.folder);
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

// Does work in the folder that holds the file at relative below base, each
// level entered from the one above it; with make, the levels missing are made.
void InFolderOf(const host::Folder& base, const fs::path& relative, bool make,
                const std::function<void(const host::Folder&)>& work) {
  std::optional<host::Folder> at;
  const auto end = std::prev(relative.end());
  for (auto it = relative.begin(); it != end; ++it) {
    const host::Folder& above = at ? *at : base;
    std::optional<host::Folder> next = above.Enter(*it, make);
    if (!next) throw Error(host::PathText(above.Path() / *it) + ": has gone away while extracting");
    at.emplace(std::move(*next));
  }
  work(at ? *at : base);
}

// Moves each file into a target folder that holds others, through the
// target's own folders, entered anew for each file.
void MoveEach(const ExtractOptions& o, const Target& target, const host::Folder& parent,
              const host::Folder& temporary, const std::map<fs::path, std::uint32_t>& files) {
  CheckMergePaths(target.folder, files);
  const std::optional<host::Folder> into = parent.Enter(target.folder.filename(), false);
  if (!into) throw Error(host::PathText(o.folder) + ": has gone away while extracting");
  // Not a structured binding: the lambdas below capture it, which clang 14 cannot.
  for (const auto& file : files) {
    const fs::path& relative = file.first;
    if (o.beforeMove) o.beforeMove(relative);
    InFolderOf(temporary, relative, false, [&](const host::Folder& from) {
      InFolderOf(*into, relative, true,
                 [&](const host::Folder& to) { from.Move(relative.filename(), to, relative.filename()); });
    });
  }
}

// Refuses, before anything is written, what the stub would refuse (and on
// a Windows host what its file system cannot hold); warns of the rest.
void CheckFindings(const Distributable& archive, const std::string& file, int codePage,
                   const std::function<void(const std::string&)>& warn) {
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
}

// Each entry's folder levels and file name on this machine. Windows finds a
// file or folder whatever the letter case of its name: each level keeps the
// spelling it first came with, so that names equal but for case land in one
// file, the later entry's, as on Windows.
std::vector<Planned> PlanNames(const Distributable& archive, const std::string& file, int codePage) {
  std::vector<Planned> planned;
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
  return planned;
}

// Writes every entry into the temporary folder, checking each checksum again
// as it goes (the file may have changed since it was checked), and tells the
// progress; an interrupt noted meanwhile ends it.
class Unpacker {
 public:
  Unpacker(const ExtractOptions& o, const Distributable& archive, const std::string& file)
      : o_(o), archive_(archive), file_(file) {
    progress_.filesTotal = archive.entries.size();
    for (const StoredEntry& e : archive.entries) progress_.bytesTotal += e.size;
  }

  // The attributes of each file written, the last entry of each name winning, as in the stub.
  std::map<fs::path, std::uint32_t> WriteFiles(const host::Folder& temporary, const std::vector<Planned>& planned,
                                               ExtractResult& result) {
    std::map<fs::path, std::uint32_t> files;
    host::Reader in(o_.file);
    if (in.Info().size != archive_.fileSize) throw Error(file_ + ": changed while it was being extracted");
    in.ExpectSequential();
    const ReadAt readAt = [&in, this](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
      if (in.ReadAt(offset, buffer, count) != count)
        throw Error(file_ + ": became shorter while it was being extracted");
      return true;
    };
    for (std::size_t i = 0; i < archive_.entries.size(); ++i) {
      const StoredEntry& e = archive_.entries[i];
      const Planned& p = planned[i];
      InFolderOf(temporary, p.relative, true,
                 [&](const host::Folder& folder) { WriteFile(folder, p.relative.filename(), e, i, readAt); });
      files[p.relative] = e.header.FileAttributes;
      result.bytes += e.size;
      ++result.files;
      ++progress_.filesDone;
      Tell();
    }
    return files;
  }

 private:
  void WriteFile(const host::Folder& folder, const fs::path& name, const StoredEntry& e, std::size_t index,
                 const ReadAt& readAt) {
    host::NewFile out(folder, name);
    std::uint32_t sum = payload::ByteSum(reinterpret_cast<const u8*>(e.name.data()), i32(e.name.size()));
    const std::string damage = ReadEntryFile(readAt, e, [&](const std::uint8_t* bytes, std::size_t count) {
      sum += payload::ByteSum(bytes, i32(count));
      out.Write(bytes, count);
      progress_.bytesDone += count;
      Tell();
    });
    if (!damage.empty())
      throw Error(file_ + ": " + Where(e, index, NamesCodePage(archive_, o_.codePage)) + ": damaged compressed data while extracting (the file "
                  "changed?): " + damage);
    std::uint8_t stored[payload::kChecksumSize];
    readAt(e.dataOffset + std::uint64_t(e.header.DataSize), stored, sizeof stored);
    if (payload::ReadU32(stored) != sum)
      throw Error(file_ + ": " + Where(e, index, NamesCodePage(archive_, o_.codePage)) + ": checksum mismatch while extracting (the file changed?)");
    out.Finish(DosDateTimeToSeconds(e.header.FileDateTime));
  }

  void Tell() {
    if (o_.progress) o_.progress(progress_);
    if (host::PendingInterrupt() != 0) throw Error("interrupted; nothing was extracted");
  }

  const ExtractOptions& o_;
  const Distributable& archive_;
  const std::string& file_;
  BuildProgress progress_;
};

// Read-only files last, so that a later entry of the same name could still
// replace its file.
void ApplyAttributes(const host::Folder& temporary, const std::map<fs::path, std::uint32_t>& files) {
  for (const auto& file : files)
    InFolderOf(temporary, file.first, false,
               [&](const host::Folder& folder) { folder.ApplyAttributes(file.first.filename(), file.second); });
}

}  // namespace

ExtractResult ExtractDistributable(const ExtractOptions& o) {
  const auto warn = o.warn ? o.warn : host::WarnOnStandardError;
  if (o.file.empty()) throw Error("no distributable to extract was named");
  if (o.folder.empty()) throw Error("no folder to extract into was named");
  const std::string file = host::PathText(o.file);
  const Distributable archive = ReadDistributable(o.file);
  const int codePage = NamesCodePage(archive, o.codePage);
  CheckFindings(archive, file, codePage, warn);
  const std::vector<Planned> planned = PlanNames(archive, file, codePage);

  const Target target = ChooseTarget(o);
  const host::InterruptGuard guard;
  // Everything below happens by name inside folders held open from here.
  const host::Folder parent(target.folder.parent_path());
  const fs::path name = target.folder.filename();
  const fs::path temporaryName = parent.MakeTemporary(name);
  ExtractResult result;
  try {
    {
      // Let go of before the whole folder moves: Windows may move no folder held open.
      const host::Folder temporary = *parent.Enter(temporaryName, false);
      const std::map<fs::path, std::uint32_t> files = Unpacker(o, archive, file).WriteFiles(temporary, planned, result);
      ApplyAttributes(temporary, files);
      temporary.OpenUp();
      if (target.merge) MoveEach(o, target, parent, temporary, files);
    }
    if (!target.merge) {
      parent.Move(temporaryName, parent, name);
      return result;
    }
  } catch (...) {
    host::RemoveTree(parent.Path() / temporaryName);
    throw;
  }
  host::RemoveTree(parent.Path() / temporaryName);
  return result;
}

}  // namespace runpack
