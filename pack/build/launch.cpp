// The launch settings: checked as the build's options, written as the launch
// record, and read back from it by the same rules the stub holds it to.
#include "pack/build/launch.h"

#include <algorithm>

#include "archive/payload_layout.h"
#include "pack/packer.h"
#include "pack/image/resources.h"

namespace runpack {

namespace {

using payload::u8;

// The roots by their number, from 1.
constexpr const char* kSystemRoots[] = {"{system}", "{windows}", "{programfiles}"};
constexpr const char* kUnpackRoots[] = {"{temp}", "{localappdata}", "{beside}"};
constexpr const char* kStartFolders[] = {"unpacked", "caller"};

// Windows starts a program, and makes a folder, at a path of at most this many
// characters (MAX_PATH without its NUL) unless long paths are turned on, so the
// unpack folder and the distributable's own path are never longer.
constexpr std::size_t kLongestStartPath = 259;
// The command line of a new process, its NUL included.
constexpr std::size_t kCommandLineLimit = 32767;
// A rest of a path longer than this leaves no room below it in MAX_PATH.
constexpr std::size_t kLongestRest = 240;

std::string Lower(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::u16string Utf16(const std::string& option, const std::string& text) {
  try {
    return res::Utf8ToUtf16(text);
  } catch (const Error&) {
    throw Error(option + " " + Quoted(Printable(text)) + ": the text is not UTF-8");
  }
}

std::string RootsText(const char* const (&roots)[3]) {
  return std::string(roots[0]) + ", " + roots[1] + " or " + roots[2];
}

// Why the rest of a rooted path is no path below its root, or "" when it is one.
std::string RestProblem(const std::u16string& rest, const std::string& root) {
  if (rest.empty()) return "";
  if (rest[0] != u'\\') return "a backslash must follow " + root;
  if (rest.size() > kLongestRest)
    return std::to_string(rest.size()) + " characters after " + root + ", more than the " +
           std::to_string(kLongestRest) + " that leave room in a Windows path";
  for (const char16_t c : rest) {
    if (c < 0x20) return "a control character cannot be in a Windows path";
    if (std::u16string_view(u"<>:\"|?*%/").find(c) != std::u16string_view::npos)
      return std::string("the character '") + char(c) + "' is not allowed in the path";
  }
  for (std::size_t start = 1;;) {
    const std::size_t end = std::min(rest.find(u'\\', start), rest.size());
    const std::u16string_view part(rest.data() + start, end - start);
    if (part.empty()) return "an empty folder name (two backslashes together, or one at the end)";
    if (part.find_first_not_of(u". ") == std::u16string_view::npos)
      return Quoted(res::Utf16ToUtf8(part)) + " is not allowed: the path must stay below " + root;
    if (end == rest.size()) return "";
    start = end + 1;
  }
}

RootedPath ParseRootedPath(const std::string& option, const std::string& text, const char* const (&roots)[3]) {
  std::string normal = text;
  std::replace(normal.begin(), normal.end(), '/', '\\');
  const std::string lower = Lower(normal);
  for (std::uint8_t root = 1; root <= payload::kLastRoot; ++root) {
    const std::string name = roots[root - 1];
    if (lower.rfind(name, 0) != 0) continue;
    RootedPath path{root, Utf16(option, normal.substr(name.size()))};
    if (const std::string problem = RestProblem(path.rest, name); !problem.empty())
      throw Error(option + " " + Quoted(Printable(text)) + ": " + problem);
    return path;
  }
  throw Error(option + " " + Quoted(Printable(text)) + ": the path must start with " + RootsText(roots) +
              ", the folders the stub asks the system for");
}

// Why the template is one the stub refuses, or "" when it takes it; longest
// gets the length of the longest tail it expands to, the caller's arguments aside.
std::string TemplateProblem(const std::u16string& text, std::size_t& longest) {
  longest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') {
      ++longest;
      continue;
    }
    if (++i == text.size()) return "a lone % at the end (write %% for a percent sign)";
    const char16_t token = text[i];
    if (token == u'D' || token == u'E') {
      longest += kLongestStartPath;
    } else if (token == u'%') {
      ++longest;
    } else if (token != u'*') {
      return "unknown token %" + res::Utf16ToUtf8(std::u16string(1, token)) +
             " (the tokens are %D the unpack folder, %E the distributable, %* the caller's arguments and %% a "
             "percent sign)";
    }
  }
  for (const char16_t c : text)
    if (c == 0) return "a NUL character cannot be in a command line";
  return "";
}

void AppendField(std::vector<std::uint8_t>& out, payload::LaunchTag tag, const std::vector<std::uint8_t>& value) {
  std::uint8_t header[payload::kLaunchFieldHeaderSize];
  payload::WriteU16(header, tag);
  payload::WriteU32(header + 2, std::uint32_t(value.size()));
  out.insert(out.end(), header, header + sizeof header);
  out.insert(out.end(), value.begin(), value.end());
}

std::vector<std::uint8_t> TextBytes(std::uint8_t first, bool withFirst, const std::u16string& text) {
  std::vector<std::uint8_t> out;
  if (withFirst) out.push_back(first);
  for (const char16_t c : text) {
    out.push_back(std::uint8_t(c));
    out.push_back(std::uint8_t(c >> 8));
  }
  return out;
}

// A text field as the stub takes it: an even length, no NUL, room for one after it.
std::u16string DecodeText(std::span<const std::uint8_t> bytes, const std::string& what) {
  if (bytes.size() % 2 != 0) throw Error(what + ": an odd number of bytes, which is no UTF-16 text");
  if (bytes.size() / 2 > std::size_t(32767)) throw Error(what + ": longer than any Windows path or command line");
  std::u16string text;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char16_t c = char16_t(bytes[i] | bytes[i + 1] << 8);
    if (c == 0) throw Error(what + ": holds a NUL character");
    text += c;
  }
  return text;
}

// The code points of UTF-8 text, which is known to be valid.
std::u32string CodePoints(const std::string& utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::uint8_t lead = std::uint8_t(utf8[i]);
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = c << 6 | (std::uint8_t(utf8[i + k]) & 0x3F);
    out += c;
    i += std::size_t(extra) + 1;
  }
  return out;
}

// Why a window text line is one the window cannot show, or "" when it can: a
// control character (the stub's rows mark their full stops with low bytes, and a
// line has no room for a break) or more characters than the field holds.
std::string WindowLineProblem(const std::u32string& line) {
  for (const char32_t c : line)
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return "a control character cannot be in the window's text";
  if (line.size() > std::size_t(payload::kWindowLineLimit))
    return std::to_string(line.size()) + " characters in a line, more than the " +
           std::to_string(payload::kWindowLineLimit) + " the window takes";
  return "";
}

// Where the text's lines start (x 16) and the bar's right edge (304).
constexpr std::size_t kWindowLineWidth = 288;

struct CharacterWidth {
  char32_t character;
  std::size_t pixels;
};
constexpr CharacterWidth kWindowFontWidths[] = {
#include "pack/build/window_widths.inc"
};

// A character of no single-byte page (an East Asian one among them) is given a
// full em: the font mapper draws it from another face, which the packer cannot know.
std::size_t CharacterPixels(char32_t c) {
  const auto* found = std::lower_bound(std::begin(kWindowFontWidths), std::end(kWindowFontWidths), c,
                                       [](const CharacterWidth& w, char32_t x) { return w.character < x; });
  return found != std::end(kWindowFontWidths) && found->character == c ? found->pixels : 16;
}

}  // namespace

std::size_t EstimatedLineWidth(const std::string& utf8) {
  std::size_t width = 0;
  for (const char32_t c : CodePoints(utf8)) width += CharacterPixels(c);
  return width;
}

namespace {

RootedPath DecodeRootedPath(std::span<const std::uint8_t> value, const std::string& what) {
  if (value.empty() || value[0] < 1 || value[0] > payload::kLastRoot)
    throw Error(what + ": " + (value.empty() ? std::string("empty") : "root " + std::to_string(value[0])) +
                " is none of the three the stub knows");
  return {value[0], DecodeText(value.subspan(1), what)};
}

bool IsKeyDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

CacheSetting DecodeCache(std::span<const std::uint8_t> value) {
  constexpr std::size_t kKeyEnd = 1 + std::size_t(payload::kCacheKeyLength);
  if (value.size() <= kKeyEnd || value.size() > kKeyEnd + payload::kCacheAppLimit || value[0] < payload::kCacheChecked ||
      value[0] > payload::kCacheVerified)
    throw Error("the cache setting: " + std::to_string(value.size()) + " bytes" +
                (value.empty() ? std::string() : ", the mode " + std::to_string(value[0])) +
                "; the stub takes a mode, 1 or 2, " + std::to_string(payload::kCacheKeyLength) +
                " hexadecimal digits and a name of 1 to " + std::to_string(payload::kCacheAppLimit) + " bytes");
  CacheSetting cache{value[0], std::string(value.begin() + 1, value.begin() + kKeyEnd),
                     std::string(value.begin() + kKeyEnd, value.end())};
  if (!std::all_of(cache.key.begin(), cache.key.end(), IsKeyDigit))
    throw Error("the cache key \"" + Printable(cache.key) + "\" is not " + std::to_string(payload::kCacheKeyLength) +
                " lower-case hexadecimal digits");
  for (std::size_t i = 0; i < cache.app.size(); ++i)
    if (!payload::IsCacheAppByte(std::uint8_t(cache.app[i]), i == 0))
      throw Error("the cache folder \"" + Printable(cache.app) + "\" holds a character the stub refuses");
  return cache;
}

// As the stub reads it: a character set, the first line to its NUL, the second
// from there to the next NUL or the field's end.
WindowText DecodeWindowText(std::span<const std::uint8_t> value) {
  if (value.size() < 3 || value.back() != 0)
    throw Error("the window text: " + std::to_string(value.size()) + " bytes" +
                (value.empty() || value.back() == 0 ? std::string() : " not ending with a NUL") +
                "; the stub takes a character set and lines ending with a NUL, at least 3 bytes");
  const std::string text(value.begin() + 1, value.end());
  const std::size_t nul = text.find('\0');
  const std::size_t end = std::min(text.find('\0', nul + 1), text.size());
  return {value[0], text.substr(0, nul), text.substr(std::min(nul + 1, text.size()), end - std::min(nul + 1, end))};
}

std::string FormatRooted(const RootedPath& path, const char* const (&roots)[3]) {
  return std::string(roots[path.root - 1]) + res::Utf16ToUtf8(path.rest);
}

}  // namespace

LaunchSettings ParseLaunchOptions(const LaunchOptions& options) {
  LaunchSettings settings;
  if (options.arguments) {
    const std::u16string text = Utf16("--args", *options.arguments);
    std::size_t longest = 0;
    if (const std::string problem = TemplateProblem(text, longest); !problem.empty())
      throw Error("--args " + Quoted(Printable(*options.arguments)) + ": " + problem);
    // The program's path in quotes and a space stand before it.
    const std::size_t line = kLongestStartPath + 3 + longest;
    if (line >= kCommandLineLimit)
      throw Error("--args: the command line it makes can reach " + std::to_string(line) +
                  " characters (with each %D and %E a path of " + std::to_string(kLongestStartPath) +
                  "), more than the " + std::to_string(kCommandLineLimit - 1) + " Windows takes");
    settings.arguments = text;
  }
  if (options.runSystem) {
    settings.systemProgram = ParseRootedPath("--run-system", *options.runSystem, kSystemRoots);
    if (settings.systemProgram->rest.empty())
      throw Error("--run-system " + Quoted(Printable(*options.runSystem)) +
                  ": names the folder itself; name the program in it, e.g. {system}\\cmd.exe");
  }
  if (options.startFolder) {
    const std::string word = Lower(*options.startFolder);
    for (std::uint8_t i = 0; i < 2 && !settings.startFolder; ++i)
      if (word == kStartFolders[i]) settings.startFolder = std::uint8_t(payload::kStartInUnpacked + i);
    if (!settings.startFolder) throw Error("--cwd " + Quoted(Printable(*options.startFolder)) + ": give unpacked or caller");
  }
  if (options.unpackTo) {
    RootedPath base = ParseRootedPath("--unpack-to", *options.unpackTo, kUnpackRoots);
    // The default, which needs no record; with a cache it is not the default
    // ({localappdata} is), so it is written then.
    if (base.root != payload::kTempRoot || !base.rest.empty() || options.cache) settings.unpackBase = base;
  }
  if (options.cache) {
    const std::string mode = Lower(*options.cache);
    if (mode != "on" && mode != "verify")
      throw Error("--cache=" + Printable(*options.cache) + ": give --cache, or --cache=verify to read every file back too");
    settings.cache = CacheSetting{mode == "on" ? payload::kCacheChecked : payload::kCacheVerified,
                                  std::string(payload::kCacheKeyLength, '0'), "app"};
  }
  if (options.windowText) {
    const std::string& text = *options.windowText;
    if (options.noWindow) throw Error("--window-text sets the lines of the window that --no-window leaves out; give one");
    Utf16("--window-text", text);
    const std::size_t bar = text.find('|');
    if (bar == std::string::npos)
      throw Error("--window-text " + Quoted(Printable(text)) + ": give the two lines as LINE1|LINE2");
    WindowText window{std::uint8_t(FontCharsetFor(text.substr(0, bar) + text.substr(bar + 1))),
                      text.substr(0, bar), text.substr(bar + 1)};
    for (const std::string& line : {window.first, window.second})
      if (const std::string problem = WindowLineProblem(CodePoints(line)); !problem.empty())
        throw Error("--window-text " + Quoted(Printable(text)) + ": " + problem);
    settings.windowText = window;
  }
  settings.noWindow = options.noWindow;
  return settings;
}

std::vector<std::string> LaunchWarnings(const LaunchSettings& settings) {
  std::vector<std::string> out;
  if (!settings.windowText) return out;
  const std::string* lines[] = {&settings.windowText->first, &settings.windowText->second};
  for (int i = 0; i < 2; ++i)
    if (const std::size_t width = EstimatedLineWidth(*lines[i]); width > kWindowLineWidth)
      out.push_back("--window-text: line " + std::to_string(i + 1) + ", " + Quoted(Printable(*lines[i])) +
                    ", is about " + std::to_string(width) + " pixels wide, more than the " +
                    std::to_string(kWindowLineWidth) + " the window has; its end may be cut off");
  return out;
}

std::vector<std::uint8_t> EncodeLaunchRecord(const LaunchSettings& settings) {
  if (settings.Empty()) return {};
  std::vector<std::uint8_t> data;
  if (settings.arguments) AppendField(data, payload::kLaunchArguments, TextBytes(0, false, *settings.arguments));
  if (settings.systemProgram)
    AppendField(data, payload::kLaunchSystemProgram,
                TextBytes(settings.systemProgram->root, true, settings.systemProgram->rest));
  if (settings.startFolder) AppendField(data, payload::kLaunchStartFolder, {*settings.startFolder});
  if (settings.unpackBase)
    AppendField(data, payload::kLaunchUnpackBase, TextBytes(settings.unpackBase->root, true, settings.unpackBase->rest));
  if (settings.windowText) {
    std::vector<std::uint8_t> value{settings.windowText->charset};
    for (const std::string* line : {&settings.windowText->first, &settings.windowText->second}) {
      value.insert(value.end(), line->begin(), line->end());
      value.push_back(0);
    }
    AppendField(data, payload::kLaunchWindowText, value);
  }
  if (settings.noWindow) AppendField(data, payload::kLaunchNoWindow, {});
  if (settings.cache) {
    std::vector<std::uint8_t> value{settings.cache->mode};
    value.insert(value.end(), settings.cache->key.begin(), settings.cache->key.end());
    value.insert(value.end(), settings.cache->app.begin(), settings.cache->app.end());
    AppendField(data, payload::kLaunchCacheKey, value);
  }
  if (settings.utf8Names)
    data.insert(data.end(), payload::kUtf8NamesField, payload::kUtf8NamesField + payload::kUtf8NamesFieldSize);
  if (data.size() > std::size_t(payload::kLaunchDataLimit))
    throw Error("the launch settings take " + std::to_string(data.size()) + " bytes, more than the " +
                std::to_string(payload::kLaunchDataLimit) + " the stub reads");
  std::vector<std::uint8_t> out(payload::kLaunchRecordStart.bytes,
                                payload::kLaunchRecordStart.bytes + payload::kLaunchRecordFixedSize);
  payload::WriteU32(out.data() + payload::kDataSizeOffset, std::uint32_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  const std::uint32_t sum =
      payload::ByteSum(out.data() + payload::kEntryHeaderSize, payload::i32(out.size() - payload::kEntryHeaderSize));
  std::uint8_t checksum[payload::kChecksumSize];
  payload::WriteU32(checksum, ~sum);
  out.insert(out.end(), checksum, checksum + sizeof checksum);
  return out;
}

LaunchSettings DecodeLaunchData(std::span<const std::uint8_t> data) {
  LaunchSettings settings;
  std::uint32_t seen = 0;
  for (std::size_t at = 0; at < data.size();) {
    const std::string where = "the field at byte " + std::to_string(at) + " of its data";
    if (data.size() - at < std::size_t(payload::kLaunchFieldHeaderSize))
      throw Error(where + ": the data ends inside its tag and length");
    const std::uint16_t tag = payload::ReadU16(data.data() + at);
    const std::uint32_t length = payload::ReadU32(data.data() + at + 2);
    at += payload::kLaunchFieldHeaderSize;
    if (length > data.size() - at)
      throw Error(where + ": its length, " + std::to_string(length) + " bytes, runs past the data (" +
                  std::to_string(data.size() - at) + " bytes left)");
    if (!payload::IsKnownLaunchTag(tag))
      throw Error(where + ": tag " + std::to_string(tag) + " is no setting this stub knows");
    if (seen >> tag & 1) throw Error(where + ": tag " + std::to_string(tag) + " is given twice");
    seen |= 1u << tag;
    const std::span<const std::uint8_t> value = data.subspan(at, length);
    at += length;
    switch (tag) {
      case payload::kLaunchArguments: {
        settings.arguments = DecodeText(value, "the arguments");
        std::size_t longest = 0;
        if (const std::string problem = TemplateProblem(*settings.arguments, longest); !problem.empty())
          throw Error("the arguments " + Quoted(Printable(res::Utf16ToUtf8(*settings.arguments))) + ": " + problem);
        break;
      }
      case payload::kLaunchSystemProgram:
        settings.systemProgram = DecodeRootedPath(value, "the system program");
        break;
      case payload::kLaunchStartFolder:
        if (value.size() != 1 || value[0] < payload::kStartInUnpacked || value[0] > payload::kStartInCaller)
          throw Error("the start folder: " + std::to_string(value.size()) + " bytes" +
                      (value.empty() ? std::string() : ", the first " + std::to_string(value[0])) +
                      "; the stub takes one byte, 1 or 2");
        settings.startFolder = value[0];
        break;
      case payload::kLaunchWindowText:
        settings.windowText = DecodeWindowText(value);
        break;
      case payload::kLaunchNoWindow:
        if (!value.empty())
          throw Error("no window: " + std::to_string(value.size()) + " bytes; the stub takes none");
        settings.noWindow = true;
        break;
      case payload::kLaunchCacheKey:
        settings.cache = DecodeCache(value);
        break;
      case payload::kLaunchUtf8Names:
        if (!payload::SameAsMark(value.data() - payload::kLaunchFieldHeaderSize, payload::kUtf8NamesField, 0,
                                 payload::kUtf8NamesFieldSize))
          throw Error("the names mark: the stub takes only the text \"UTF-8\"");
        settings.utf8Names = true;
        break;
      default:
        settings.unpackBase = DecodeRootedPath(value, "the unpack folder");
        break;
    }
  }
  return settings;
}

bool StubReadsLaunchRecords(std::span<const std::uint8_t> stub) {
  const auto* start = payload::kLaunchRecordStart.bytes;
  return std::search(stub.begin(), stub.end(), start, start + payload::kLaunchRecordFixedSize) != stub.end();
}

bool StubReadsUtf8Names(std::span<const std::uint8_t> stub) {
  const auto* field = payload::kUtf8NamesField;
  return StubReadsLaunchRecords(stub) &&
         std::search(stub.begin(), stub.end(), field, field + payload::kUtf8NamesFieldSize) != stub.end();
}

bool StubKeepsFolders(std::span<const std::uint8_t> stub) {
  const char* name = payload::kCacheStampName;
  return std::search(stub.begin(), stub.end(), name, name + sizeof payload::kCacheStampName) != stub.end();
}

std::string CacheAppName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (out.size() == std::size_t(payload::kCacheAppLimit)) break;
    out += payload::IsCacheAppByte(std::uint8_t(c), out.empty()) ? c : '_';
  }
  // Trailing dots and spaces do not survive in a Windows name.
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out.empty() ? "app" : out;
}

std::string FormatSystemProgram(const RootedPath& path) { return FormatRooted(path, kSystemRoots); }
std::string FormatUnpackBase(const RootedPath& path) { return FormatRooted(path, kUnpackRoots); }

std::string FormatLaunch(const LaunchSettings& settings) {
  std::string out;
  if (settings.arguments) {
    const bool tail = settings.arguments->find(u"%*") != std::u16string::npos;
    out += "Arguments: " + Printable(res::Utf16ToUtf8(*settings.arguments)) +
           (tail ? "\n" : " (then the caller's, if any)\n");
  }
  if (settings.systemProgram) out += "System program: " + Printable(FormatSystemProgram(*settings.systemProgram)) + "\n";
  if (settings.startFolder)
    out += std::string("Start folder: ") + kStartFolders[*settings.startFolder - payload::kStartInUnpacked] + "\n";
  if (settings.unpackBase)
    out += "Unpack under: " + Printable(FormatUnpackBase(*settings.unpackBase)) +
           (settings.unpackBase->root == payload::kTempRoot ? "\n" : " (else {temp})\n");
  if (settings.windowText)
    out += "Window text: " + Quoted(Printable(settings.windowText->first)) + " | " +
           Quoted(Printable(settings.windowText->second)) + " (character set " +
           std::to_string(settings.windowText->charset) + ")\n";
  if (settings.noWindow) out += "Window: none (failures still show their box)\n";
  if (settings.cache)
    out += std::string("Cache: ") + (settings.cache->mode == payload::kCacheVerified ? "verify" : "on") + ", key " +
           settings.cache->key + ", folder " + settings.cache->app + "\n";
  if (settings.utf8Names) out += "Names: UTF-8 (the same on every Windows, whatever its code page)\n";
  return out;
}

}  // namespace runpack
