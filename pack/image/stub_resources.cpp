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

constexpr std::uint32_t kCreditId = payload::kCreditTextId, kCaptionId = payload::kCaptionTextId,
                        kCreditCharsetId = payload::kCreditCharsetId;
// The most UTF-16 units the stub's buffer holds besides the zero.
constexpr std::size_t kCreditUnits = payload::kCreditBufferSize - 1;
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

// The text as the stub's buffer takes it: at most kCreditUnits units, no pair of them split.
std::u16string CutToBuffer(std::u16string text) {
  if (text.size() <= kCreditUnits) return text;
  std::size_t keep = kCreditUnits;
  if (text[keep - 1] >= 0xD800 && text[keep - 1] < 0xDC00) --keep;
  return text.substr(0, keep);
}

// The credit line, drawn in UTF-16, so any character will do, with the character set
// of its font where it is more than ASCII: the window's text may be in another script.
void SetCredit(res::Tree& tree, const std::u16string& text, std::uint16_t language) {
  res::SetString(tree, kCreditId, text, language);
  const bool ascii = std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
  res::SetString(tree, kCreditCharsetId,
                 ascii ? std::u16string() : std::u16string(1, char16_t(FontCharsetFor(res::Utf16ToUtf8(text)))),
                 language);
}

// The distributable names the product that its version information names, and
// nothing of runpack's stands in: the window's credit line is the ProductName,
// else the CompanyName, unless --credit sets it, and the error box is titled
// with the ProductName. warn hears of version information that cannot be read.
void NameTheProduct(res::Tree& tree, const ResourceOptions& options, const std::string& versionOwner,
                    const std::function<void(const std::string&)>& warn) {
  std::u16string product, company;
  if (const auto* version = res::First(tree, res::kVersion)) {
    try {
      for (const auto& [key, value] : res::VersionStrings(res::ParseVersion(version->second))) {
        if (key == "ProductName" && product.empty()) product = res::Utf8ToUtf16(value);
        if (key == "CompanyName" && company.empty()) company = res::Utf8ToUtf16(value);
      }
    } catch (const Error& e) {
      warn(versionOwner + ": its version information cannot be read (" + e.what() +
           "); the window shows no credit line and the error box the system's caption");
    }
  }
  const std::uint16_t language = LanguageOf(tree, res::kString);
  if (options.credit) {
    const std::u16string credit = res::Utf8ToUtf16(*options.credit);
    if (credit.size() > kCreditUnits)
      throw Error("--credit \"" + *options.credit + "\": " + std::to_string(credit.size()) +
                  " UTF-16 units; the window shows at most " + std::to_string(kCreditUnits));
    SetCredit(tree, credit, language);
  } else if (!product.empty() || !company.empty()) {
    SetCredit(tree, CutToBuffer(product.empty() ? company : product), language);
  }
  if (!product.empty()) res::SetString(tree, kCaptionId, CutToBuffer(product), language);
}

bool IsHan(char16_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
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
                  const std::string& stubName, const std::function<void(const std::string&)>& warn) {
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
  NameTheProduct(tree, options, versionSource, warn);
}

}  // namespace

int FontCharsetFor(const std::string& utf8) {
  struct Page {
    int codePage, charset;
  };
  constexpr Page kJapanese{932, 128}, kKorean{949, 129}, kSimplified{936, 134}, kTraditional{950, 136};
  const std::u16string text = res::Utf8ToUtf16(utf8);
  auto has = [&text](std::initializer_list<std::pair<char16_t, char16_t>> ranges) {
    return std::any_of(text.begin(), text.end(), [&](char16_t c) {
      return std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return c >= r.first && c <= r.second; });
    });
  };
  const bool kana = has({{0x3040, 0x30FF}, {0x31F0, 0x31FF}, {0xFF66, 0xFF9F}});
  const bool hangul = has({{0x1100, 0x11FF}, {0x3130, 0x318F}, {0xAC00, 0xD7AF}});
  const bool han = std::any_of(text.begin(), text.end(), IsHan);
  std::vector<Page> order;
  if (kana) {
    order = {kJapanese};
  } else if (hangul) {
    order = {kKorean};
  } else if (han) {
    // Code page 936 holds the traditional characters too, beyond GB2312's rows
    // (both bytes 0xA1 to 0xFE): a Han character that needs them makes the text
    // Traditional.
    bool simplified = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!IsHan(text[i])) continue;
      const std::optional<std::string> gbk = host::Utf8ToCodePage(res::Utf16ToUtf8(text.substr(i, 1)), 936);
      simplified = simplified && gbk && gbk->size() == 2 && std::uint8_t((*gbk)[0]) >= 0xA1 &&
                   std::uint8_t((*gbk)[1]) >= 0xA1;
    }
    order = simplified ? std::vector<Page>{kSimplified} : std::vector<Page>{kTraditional, kSimplified, kJapanese, kKorean};
  } else {
    order = {{1252, 0},   {1250, 238}, {1251, 204}, {1253, 161}, {1254, 162},
             {1257, 186}, {1258, 163}, {1255, 177}, {1256, 178}, {874, 222}};
  }
  for (const Page& page : order)
    if (host::Utf8ToCodePage(utf8, page.codePage)) return page.charset;
  // No one code page holds it all: the font of its most demanding script.
  if (kana || hangul || han) return order.front().charset;
  return 1;  // DEFAULT_CHARSET: the system's own
}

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
                                         const std::function<void(const std::string&)>& warn) {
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
  ApplyOptions(tree, options, face.version ? host::PathText(program) : stubName, stubName, warn);
  try {
    pe::AppendSection(stub, ".rsrc", pe::kResourceDirectory, [&tree](std::uint32_t rva) { return res::EncodeTree(tree, rva); });
  } catch (const Error& e) {
    throw Error(stubName + ": cannot take the resources: " + e.what());
  }
  return stub;
}

}  // namespace runpack
