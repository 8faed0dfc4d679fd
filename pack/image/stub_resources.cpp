// The distributable's face: the stub's resources with the program's icon and
// version information, or those the options name, rebuilt into a section of
// their own at the end of the image. Nothing in the stub's code points at its
// old resource bytes (LoadString and the shell find resources through the
// data directory), so they are simply left behind.
#include <algorithm>

#include "pack/host/host.h"
#include "pack/packer.h"
#include "pack/image/resources.h"

namespace runpack {

namespace {

constexpr std::uint32_t kCreditId = payload::kCreditTextId;
// The most the stub's buffer holds besides the zero.
constexpr std::size_t kCreditBytes = payload::kCreditBufferSize - 1;
constexpr std::uint64_t kIconFileLimit = 64u << 20, kManifestLimit = 1u << 20;

[[noreturn]] void Fail(const std::filesystem::path& subject, const std::string& what) {
  throw Error(host::PathText(subject) + ": " + what);
}

pe::ReadAt ReadFrom(host::Reader& in) {
  return [&in](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    return in.ReadAt(offset, buffer, count) == count;
  };
}

// The icon group and version resource of a Windows executable; nullopt when
// the file is none.
std::optional<res::Tree> ProgramResources(const std::filesystem::path& path) {
  host::Reader in(path);
  const pe::ReadAt readAt = ReadFrom(in);
  const std::optional<pe::Headers> headers = pe::ReadHeaders(readAt);
  if (!headers) return std::nullopt;
  return res::ReadTree(*headers, readAt, in.Info().size, {res::kIcon, res::kGroupIcon, res::kVersion});
}

std::vector<res::IconImage> LoadIcon(const std::filesystem::path& path) {
  try {
    std::uint8_t magic[2] = {};
    const bool executable = host::Reader(path).ReadAt(0, magic, 2) == 2 && magic[0] == 'M' && magic[1] == 'Z';
    if (executable) {
      // Read where its resources lie, however large the file.
      const std::optional<res::Tree> tree = ProgramResources(path);
      if (!tree) throw Error("not a PE32 or PE32+ executable, nor an icon file");
      std::vector<res::IconImage> images = res::FirstIconGroup(*tree);
      if (images.empty()) throw Error("this executable has no icon group");
      return images;
    }
    return res::ParseIcoFile(ReadWholeFile(path, kIconFileLimit));
  } catch (const Error& e) {
    const std::string what = e.what(), prefix = host::PathText(path) + ": ";
    if (what.compare(0, prefix.size(), prefix) == 0) throw;
    Fail(path, what);
  }
}

std::uint16_t LanguageOf(const res::Tree& tree, std::uint32_t type) {
  const auto* first = res::First(tree, type);
  return first ? first->first.language : res::kDefaultLanguage;
}

void SetVersionInfo(res::VersionNode& root, const std::string& setting) {
  const std::size_t equals = setting.find('=');
  const std::string option = "--version-info \"" + setting + "\": ";
  if (equals == std::string::npos) throw Error(option + "give KEY=VALUE");
  if (equals == 0) throw Error(option + "the key is empty");
  try {
    res::SetVersionString(root, setting.substr(0, equals), setting.substr(equals + 1));
  } catch (const Error& e) {
    throw Error(option + e.what());
  }
}

void ApplyVersionInfo(res::Tree& tree, const std::vector<std::string>& settings) {
  const auto* first = res::First(tree, res::kVersion);
  const res::Key key = first ? first->first : res::Key{res::Number(res::kVersion), res::Number(1), res::kDefaultLanguage};
  res::VersionNode root = first ? res::ParseVersion(first->second) : res::EmptyVersion();
  for (const std::string& setting : settings) SetVersionInfo(root, setting);
  res::RemoveType(tree, res::kVersion);
  tree[key] = res::EncodeVersion(root);
}

void ApplyManifest(res::Tree& tree, const ResourceOptions& options, const std::string& stubName) {
  const auto* first = res::First(tree, res::kManifest);
  const res::Key key = first ? first->first : res::Key{res::Number(res::kManifest), res::Number(1), res::kDefaultLanguage};
  std::vector<std::uint8_t> manifest;
  if (options.manifest) {
    if (options.requireAdmin)
      throw Error("--require-admin changes the built-in manifest; with --manifest, write the level into that file");
    manifest = ReadWholeFile(*options.manifest, kManifestLimit);
    const std::string problem = res::XmlProblem(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
    if (!problem.empty()) Fail(*options.manifest, "not well-formed XML: " + problem);
  } else {
    if (!first) throw Error(stubName + ": has no manifest for --require-admin to change");
    std::string text(first->second.begin(), first->second.end());
    const std::string from = "level=\"asInvoker\"", to = "level=\"requireAdministrator\"";
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw Error(stubName + ": its manifest asks for no asInvoker level to change");
    text.replace(at, from.size(), to);
    manifest.assign(text.begin(), text.end());
  }
  res::RemoveType(tree, res::kManifest);
  tree[key] = std::move(manifest);
}

void ApplyCredit(res::Tree& tree, const std::string& credit, int codePage) {
  const std::optional<std::string> bytes = host::Utf8ToCodePage(credit, codePage);
  const std::string option = "--credit \"" + credit + "\": ";
  if (!bytes) throw Error(option + "not representable in code page " + std::to_string(codePage));
  if (bytes->size() > kCreditBytes)
    throw Error(option + std::to_string(bytes->size()) + " bytes in code page " + std::to_string(codePage) +
                "; the window shows at most " + std::to_string(kCreditBytes));
  res::SetString(tree, kCreditId, res::Utf8ToUtf16(credit), LanguageOf(tree, res::kString));
}

// What the program to run brings: its first icon group and its version resource.
struct ProgramFace {
  std::vector<res::IconImage> icon;
  std::uint16_t iconLanguage = 0;
  std::optional<std::pair<res::Key, res::Bytes>> version;
  bool Empty() const { return icon.empty() && !version; }
};

// Nothing, with a warning, when the program's resources cannot be read.
ProgramFace TakeProgramFace(const std::filesystem::path& program,
                            const std::function<void(const std::string&)>& warn) {
  try {
    ProgramFace face;
    if (const std::optional<res::Tree> taken = ProgramResources(program)) {
      face.icon = res::FirstIconGroup(*taken);
      if (!face.icon.empty()) face.iconLanguage = res::First(*taken, res::kGroupIcon)->first.language;
      if (const auto* version = res::First(*taken, res::kVersion)) face.version = *version;
    }
    return face;
  } catch (const Error& e) {
    warn(host::PathText(program) + ": its icon and version information cannot be read (" + e.what() +
         "); the distributable keeps the stub's");
    return {};
  }
}

void PutProgramFace(res::Tree& tree, const ProgramFace& face) {
  if (!face.icon.empty()) res::SetIcon(tree, face.icon, face.iconLanguage);
  if (face.version) {
    res::RemoveType(tree, res::kVersion);
    tree[res::Key{res::Number(res::kVersion), res::Number(1), face.version->first.language}] = face.version->second;
  }
}

// The options in turn, each over what the one before left. versionSource
// names where the version resource came from, for what is wrong with it.
void ApplyOptions(res::Tree& tree, const ResourceOptions& options, const std::string& versionSource,
                  const std::string& stubName, int codePage) {
  if (options.icon) res::SetIcon(tree, LoadIcon(*options.icon), LanguageOf(tree, res::kGroupIcon));
  if (!options.versionInfo.empty()) {
    try {
      ApplyVersionInfo(tree, options.versionInfo);
    } catch (const Error& e) {
      const std::string what = e.what();
      if (what.rfind("--version-info", 0) == 0) throw;
      throw Error(versionSource + ": " + what);
    }
  }
  if (options.manifest || options.requireAdmin) ApplyManifest(tree, options, stubName);
  if (options.credit) ApplyCredit(tree, *options.credit, codePage);
}

}  // namespace

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path, std::uint64_t limit) {
  host::Reader in(path);
  const std::uint64_t size = in.Info().size;
  if (size > limit) Fail(path, "too large (" + std::to_string(size) + " bytes; at most " + std::to_string(limit) + ")");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (in.ReadAt(0, bytes.data(), bytes.size()) != bytes.size()) Fail(path, "became shorter while it was being read");
  return bytes;
}

void CheckVersionInfo(const std::string& setting) {
  res::VersionNode scratch = res::EmptyVersion();
  SetVersionInfo(scratch, setting);
}

std::vector<std::uint8_t> ApplyResources(std::vector<std::uint8_t> stub, const std::string& stubName,
                                         const ResourceOptions& options, const std::filesystem::path& program,
                                         int codePage, const std::function<void(const std::string&)>& warn) {
  const std::optional<pe::Headers> headers = pe::ReadHeaders(pe::ReadFromMemory(stub));
  const ProgramFace face = options.stubResources ? ProgramFace{} : TakeProgramFace(program, warn);
  if (face.Empty() && !options.ChangesAnything()) return stub;
  if (!headers) {
    if (!options.ChangesAnything()) return stub;
    throw Error(stubName + ": not a PE32 or PE32+ image, so its resources cannot be changed");
  }

  res::Tree tree;
  try {
    tree = res::ReadTree(*headers, pe::ReadFromMemory(stub), stub.size());
  } catch (const Error& e) {
    throw Error(stubName + ": " + e.what());
  }
  PutProgramFace(tree, face);
  ApplyOptions(tree, options, face.version ? host::PathText(program) : stubName, stubName, codePage);
  try {
    pe::AppendSection(stub, ".rsrc", pe::kResourceDirectory, [&tree](std::uint32_t rva) { return res::EncodeTree(tree, rva); });
  } catch (const Error& e) {
    throw Error(stubName + ": cannot take the resources: " + e.what());
  }
  return stub;
}

}  // namespace runpack
