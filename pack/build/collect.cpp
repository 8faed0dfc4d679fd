// Collecting the inputs: the files and folders named, walked in a stable
// order, with SOURCE=DEST placed under their DEST, --exclude applied, and the
// output itself (and its temporary files) left out when it lies inside an
// input folder.
#include <algorithm>
#include <optional>

#include "pack/build/build_steps.h"

namespace runpack {

namespace build {

namespace {

using host::Fail;

// Walks the inputs, leaving out what --exclude names and the output itself
// (and its temporary files) when it lies inside an input folder, so that
// building in place works on every run, not only the first.
class Collector {
 public:
  Collector(const BuildOptions& options, const std::function<void(const std::string&)>& warn)
      : options_(options), warn_(warn) {
    if (IsStandardOutput(options.output)) return;
    const std::optional<host::Metadata> out = host::StatIfPresent(options.output);
    if (out && out->kind == host::Kind::kFile) outputId_ = out->id;
    // Through links, as the output is written: its temporaries lie beside the file the links lead to.
    const std::filesystem::path written = host::FollowLinks(options.output);
    if (const std::optional<host::Metadata> meta = host::StatIfPresent(host::FolderOf(written)))
      outputFolderId_ = meta->id;
    outputName_ = host::PathText(written.filename());
    temporaryPrefix_ = host::PathText(host::TemporaryNamePrefix(written));
  }

  std::vector<Found> Collect() {
    for (const BuildInput& input : options_.inputs) {
      const std::optional<Placement> found = Place(input);
      if (!found) continue;
      const Placement& place = *found;
      const host::Metadata meta = host::StatFollowing(input.source);
      if (meta.kind == host::Kind::kFolder) {
        if (!place.under.empty() && ExcludedWithFolders(place.under)) continue;
        std::vector<host::FileId> chain{meta.id};
        Folder(input.source, place.under, chain);
      } else if (meta.kind == host::Kind::kFile) {
        if (outputId_ && meta.id == *outputId_)
          Fail(input.source, "is the output file itself; write the output elsewhere");
        const std::string fileName = host::PathText(input.source.filename());
        const std::string name = place.asName      ? place.under
                                 : place.under.empty() ? fileName
                                                       : place.under + "/" + fileName;
        if (!ExcludedWithFolders(name)) found_.push_back({input.source, name, meta});
      } else {
        Fail(input.source, "neither a file nor a folder (a device, pipe or socket cannot be packed)");
      }
    }
    return std::move(found_);
  }

  // The inputs whose DEST Windows could not hold, told with the names.
  const std::vector<std::string>& BadDestinations() const { return badDestinations_; }

 private:
  // Where an input's files go: under a folder of the packed names ("" for
  // the top), or, for a file, as that very name.
  struct Placement {
    std::string under;
    bool asName = false;
  };

  // The DEST of SOURCE=DEST must itself be a name Windows can hold, so that
  // a bad one is told once, not once for every file under it.
  std::optional<Placement> Place(const BuildInput& input) {
    if (!input.destination) return Placement{};
    std::string dest = *input.destination;
    std::replace(dest.begin(), dest.end(), '\\', '/');
    const std::string argument = host::PathText(input.source) + "=" + *input.destination;
    if (dest.empty()) {
      badDestinations_.push_back(argument + ": no stored path after '='");
      return std::nullopt;
    }
    Placement place;
    place.asName = dest.back() != '/';
    if (!place.asName && dest.size() > 1) dest.pop_back();
    try {
      ToStoredName(dest, CodePageOfNames(options_, IsAscii(dest)));
    } catch (const Error& e) {
      badDestinations_.push_back(argument + ": the stored path: " + e.what());
      return std::nullopt;
    }
    place.under = dest;
    return place;
  }

  bool Excluded(const std::string& hostName) const {
    for (const std::string& pattern : options_.exclude)
      if (GlobMatches(pattern, hostName)) return true;
    return false;
  }

  // A folder that matches takes everything under it along, as in a walk.
  bool ExcludedWithFolders(const std::string& hostName) const {
    for (std::size_t slash = hostName.find('/'); slash != std::string::npos; slash = hostName.find('/', slash + 1))
      if (Excluded(hostName.substr(0, slash))) return true;
    return Excluded(hostName);
  }

  // The output, or one of the temporary files a build of it writes beside it.
  bool IsOutput(const std::string& name, const host::Metadata& meta, const host::FileId& folder) {
    const bool output = (outputId_ && meta.id == *outputId_) ||
                        (outputFolderId_ && folder == *outputFolderId_ &&
                         (name == outputName_ || name.rfind(temporaryPrefix_, 0) == 0));
    if (output && !toldOfOutput_) {
      toldOfOutput_ = true;
      warn_(host::PathText(options_.output) + ": the output lies inside an input folder; it is not packed");
    }
    return output;
  }

  // The number of files it contributes.
  std::size_t Folder(const std::filesystem::path& folder, const std::string& prefix,
                     std::vector<host::FileId>& chain) {
    std::size_t files = 0;
    // Sorted, so that messages about the inputs come in a stable order.
    for (const std::string& name : host::FolderNames(folder)) {
      const std::filesystem::path path = folder / host::PathFromUtf8(name);
      const std::string hostName = prefix.empty() ? name : prefix + "/" + name;
      if (Excluded(hostName)) continue;
      const host::Metadata meta = host::StatFollowing(path);
      if (meta.kind == host::Kind::kFolder) {
        if (std::find(chain.begin(), chain.end(), meta.id) != chain.end())
          Fail(path, "symbolic link loop (leads back to a folder that contains it)");
        chain.push_back(meta.id);
        const std::size_t inside = Folder(path, hostName, chain);
        chain.pop_back();
        if (inside == 0)
          warn_(host::PathText(path) + ": empty folder left out (a distributable holds files, not folders)");
        files += inside;
      } else if (meta.kind == host::Kind::kFile) {
        if (IsOutput(name, meta, chain.back())) continue;
        found_.push_back({path, hostName, meta});
        ++files;
      } else {
        Fail(path, "neither a file nor a folder (a device, pipe or socket cannot be packed)");
      }
    }
    return files;
  }

  const BuildOptions& options_;
  const std::function<void(const std::string&)>& warn_;
  std::optional<host::FileId> outputId_, outputFolderId_;
  std::string outputName_, temporaryPrefix_;
  bool toldOfOutput_ = false;
  std::vector<Found> found_;
  std::vector<std::string> badDestinations_;
};

}  // namespace

Collected CollectInputs(const BuildOptions& options, const Warn& warn) {
  Collector collector(options, warn);
  Collected collected;
  collected.files = collector.Collect();
  collected.badDestinations = collector.BadDestinations();
  return collected;
}

}  // namespace build

BuildInput ParseInput(std::string_view argument) {
  const auto present = [](std::string_view text) {
    try {
      return !text.empty() && host::LookAt(host::PathFromUtf8(text)) != host::Presence::kMissing;
    } catch (const Error&) {
      return false;
    }
  };
  const std::size_t last = argument.rfind('=');
  if (last == std::string_view::npos || present(argument)) return BuildInput(host::PathFromUtf8(argument));
  // Splitting at the last '=' first keeps a SOURCE whose name holds one.
  for (std::size_t at = last; at != std::string_view::npos && at > 0; at = argument.rfind('=', at - 1)) {
    if (present(argument.substr(0, at)))
      return BuildInput(host::PathFromUtf8(argument.substr(0, at)), std::string(argument.substr(at + 1)));
  }
  throw Error(Printable(argument) + ": no such file or folder, and \"" + Printable(argument.substr(0, last)) +
              "\" before the '=' of SOURCE=DEST is none either");
}

}  // namespace runpack
