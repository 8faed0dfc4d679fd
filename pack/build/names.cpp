// Host names to stored names. The stub hands stored names to Windows as they
// are, in the ANSI code page of the user's system or, with the names mark, as
// UTF-8 turned into UTF-16, so every refusal here is a file that Windows would
// either not create, create under another name, or place outside the working
// folder. Refusing at packing time turns a failure on the user's machine into
// an error on the packer's.
//
// One room for all of the rules on names, the letter case and the lengths
// among them: each reads a name the same way, by the characters of its code
// page (lead bytes, the split at separators, the UTF-8 of each character),
// and the build and verify judge a name by all of them at once.
#include <algorithm>
#include <cstdio>

#include "pack/host/host.h"
#include "pack/packer.h"
#include "pack/image/resources.h"

namespace runpack {

namespace {

using payload::i32;
using payload::u8;

bool IsDoubleBytePage(int codePage) {
  return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
}

bool IsLeadByte(int codePage, u8 b) {
  switch (codePage) {
    case 932:
      return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 936:
    case 949:
    case 950:
      return b >= 0x81 && b <= 0xFE;
    default:
      return false;
  }
}

bool IsKnownPage(int codePage) { return codePage == kUtf8CodePage || IsSupportedCodePage(codePage); }

[[noreturn]] void Unsupported(int codePage) {
  throw Error("code page " + std::to_string(codePage) + " is not supported");
}

// Length of the UTF-8 sequence at s[pos], or 0 when it is malformed
// (overlong, surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8Length(std::string_view s, std::size_t pos, char32_t* code = nullptr) {
  const auto at = [&](std::size_t i) { return u8(s[i]); };
  const u8 b = at(pos);
  std::size_t n;
  char32_t c;
  if (b < 0x80) {
    n = 1, c = b;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, c = b & 0x07;
  } else {
    return 0;
  }
  if (pos + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((at(pos + i) & 0xC0) != 0x80) return 0;
    c = c << 6 | (at(pos + i) & 0x3F);
  }
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  if (code) *code = c;
  return n;
}

// UTF-16 units of UTF-8 text: characters beyond U+FFFF take two; a byte
// that is no UTF-8 counts as one.
std::size_t Utf16Units(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t code = 0;
    const std::size_t n = Utf8Length(utf8, i, &code);
    units += n == 4 ? 2 : 1;
    i += n == 0 ? 1 : n;
  }
  return units;
}

}  // namespace

std::string Printable(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t code = 0;
    const std::size_t n = Utf8Length(s, i, &code);
    // C1 controls too: a terminal may take U+009B for the start of a command.
    if (n == 0 || code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F)) {
      for (std::size_t j = i; j < i + (n == 0 ? 1 : n); ++j) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", u8(s[j]));
        out += hex;
      }
      i += n == 0 ? 1 : n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

[[noreturn]] void Refuse(std::string_view hostName, const std::string& why) {
  throw Error("name \"" + Printable(hostName) + "\": " + why);
}

std::string Hex(u8 c) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", c);
  return hex;
}

// The UTF-16 form of a UTF-8 name, as the stub holds it to its rules; nullopt
// for bytes that are no strict UTF-8.
std::optional<std::u16string> StrictUtf16(std::string_view utf8) {
  std::u16string wide(utf8.size(), u'\0');
  const i32 units = payload::DecodeUtf8(reinterpret_cast<const u8*>(utf8.data()), i32(utf8.size()), wide.data(),
                                        i32(wide.size()));
  if (units < 0) return std::nullopt;
  wide.resize(std::size_t(units));
  return wide;
}

// The stub's rule for device names, on the bytes of an ANSI name or the UTF-16
// form of a UTF-8 one.
bool IsDevice(std::string_view part, int codePage) {
  if (codePage != kUtf8CodePage) return payload::IsDeviceName(reinterpret_cast<const u8*>(part.data()), i32(part.size()));
  const std::optional<std::u16string> wide = StrictUtf16(part);
  return wide && payload::IsDeviceName(wide->data(), i32(wide->size()));
}

// What is wrong with one folder or file name in its stored bytes; shown is
// the same name for messages. Empty when Windows can hold it.
std::string ComponentProblem(std::string_view stored, std::string_view shown, int codePage) {
  const auto* bytes = reinterpret_cast<const u8*>(stored.data());
  const i32 length = i32(stored.size());
  bool onlyDotsAndSpaces = true;
  u8 last = 0;
  for (i32 pos = 0; pos < length;) {
    const i32 end = CharEnd(codePage, bytes, pos, length);
    const u8 c = bytes[pos];
    if (end == pos + 1) {
      if (c < 0x20) return "contains the control character " + Hex(c);
      if (c == '\\') return "contains a backslash, which Windows takes for a folder separator";
      if (c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' || c == '/')
        return std::string("contains '") + char(c) + "', which Windows does not allow in file names";
      if (c != '.' && c != ' ') onlyDotsAndSpaces = false;
      last = c;
    } else {
      onlyDotsAndSpaces = false;
      last = 0;
    }
    pos = end;
  }
  if (onlyDotsAndSpaces) return "\"" + Printable(shown) + "\" is made only of dots and spaces";
  if (last == '.' || last == ' ')
    return "\"" + Printable(shown) + "\" ends with a dot or a space, which Windows drops from file names";
  // The stub's own rule, so that nothing it would refuse at run time gets into a
  // distributable.
  if (IsDevice(stored, codePage)) return "\"" + Printable(shown) + "\" is a device name reserved by Windows";
  return "";
}

// U+0080 to U+009F: control characters that some code pages still give a
// byte (1252 keeps 0x81 as U+0081 on Windows). Refused everywhere, so that
// Linux and Windows agree on which names can be stored.
bool HasC1Control(std::string_view utf8) {
  for (std::size_t i = 0; i + 1 < utf8.size(); ++i)
    if (u8(utf8[i]) == 0xC2 && u8(utf8[i + 1]) >= 0x80 && u8(utf8[i + 1]) <= 0x9F) return true;
  return false;
}

// One character of the code page in UTF-8, or nullopt when the bytes are none.
std::optional<std::string> CharToUtf8(std::string_view bytes, int codePage) {
  if (u8(bytes[0]) < 0x20 || bytes[0] == 0x7F) return std::nullopt;
  std::optional<std::string> c;
  if (codePage != kUtf8CodePage)
    c = host::CodePageToUtf8(bytes, codePage);
  else if (Utf8Length(bytes, 0) == bytes.size())
    c = std::string(bytes);
  if (!c || c->empty() || HasC1Control(*c)) return std::nullopt;
  return c;
}

}  // namespace

bool IsSupportedCodePage(int codePage) {
  return codePage == 874 || IsDoubleBytePage(codePage) || (codePage >= 1250 && codePage <= 1258);
}

std::int32_t CharEnd(int codePage, const std::uint8_t* name, std::int32_t pos, std::int32_t length) {
  if (codePage == kUtf8CodePage) {
    const std::size_t n = Utf8Length({reinterpret_cast<const char*>(name), std::size_t(length)}, std::size_t(pos));
    return pos + (n == 0 ? 1 : i32(n));
  }
  if (pos + 1 < length && IsLeadByte(codePage, name[pos])) return pos + 2;
  return pos + 1;
}

namespace {

// One character of stored text: its bytes, and its UTF-8 form, or nullopt
// where the code page defines none.
struct StoredChar {
  std::string_view bytes;
  std::optional<std::string> utf8;
};

std::vector<StoredChar> StoredChars(std::string_view stored, int codePage) {
  std::vector<StoredChar> chars;
  const auto* bytes = reinterpret_cast<const u8*>(stored.data());
  const i32 length = i32(stored.size());
  for (i32 pos = 0; pos < length;) {
    const i32 end = CharEnd(codePage, bytes, pos, length);
    const std::string_view c = stored.substr(std::size_t(pos), std::size_t(end - pos));
    chars.push_back({c, CharToUtf8(c, codePage)});
    pos = end;
  }
  return chars;
}

}  // namespace

std::string ToStoredName(std::string_view hostName, int codePage) {
  if (!IsKnownPage(codePage)) Unsupported(codePage);
  if (hostName.empty()) throw Error("empty name");
  for (std::size_t i = 0; i < hostName.size();) {
    char32_t code = 0;
    const std::size_t n = Utf8Length(hostName, i, &code);
    if (n == 0) Refuse(hostName, "is not valid UTF-8");
    if (code >= 0x80 && code <= 0x9F) {
      char codeText[16];
      std::snprintf(codeText, sizeof codeText, "U+%04X", unsigned(code));
      Refuse(hostName, std::string("contains the control character ") + codeText);
    }
    i += n;
  }
  if (hostName[0] == '/') Refuse(hostName, "starts with a slash");

  std::string stored;
  for (std::size_t start = 0; start <= hostName.size();) {
    std::size_t stop = hostName.find('/', start);
    if (stop == std::string_view::npos) stop = hostName.size();
    const std::string_view component = hostName.substr(start, stop - start);
    if (component.empty()) Refuse(hostName, "has an empty folder name");

    std::optional<std::string> converted =
        codePage == kUtf8CodePage ? std::string(component) : host::Utf8ToCodePage(component, codePage);
    if (!converted) {
      // Name the first character that the code page lacks.
      for (std::size_t i = 0; i < component.size();) {
        char32_t code = 0;
        const std::size_t n = Utf8Length(component, i, &code);
        if (!host::Utf8ToCodePage(component.substr(i, n), codePage)) {
          char codeText[16];
          std::snprintf(codeText, sizeof codeText, "U+%04X", unsigned(code));
          Refuse(hostName, "the character \"" + std::string(component.substr(i, n)) + "\" (" + codeText +
                               ") has no form in code page " + std::to_string(codePage));
        }
        i += n;
      }
      Refuse(hostName, "cannot be converted to code page " + std::to_string(codePage));
    }
    const std::string problem = ComponentProblem(*converted, component, codePage);
    if (!problem.empty()) Refuse(hostName, problem);

    if (!stored.empty()) stored += '\\';
    stored += *converted;
    start = stop + 1;
  }

  if (!StubTakesName(stored, codePage))
    Refuse(hostName, codePage == kUtf8CodePage ? WhyTheStubRefuses(stored, codePage)
                                               : std::string("would leave the folder it is extracted to"));
  return stored;
}

std::string StoredNameToUtf8(std::string_view stored, int codePage) {
  if (!IsKnownPage(codePage)) Unsupported(codePage);
  std::string out;
  for (const StoredChar& c : StoredChars(stored, codePage)) {
    if (c.utf8) {
      out += Printable(*c.utf8);
    } else {
      for (const char byte : c.bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", u8(byte));
        out += hex;
      }
    }
  }
  return out;
}

namespace {

// Windows compares file names by their capitals, one UTF-16 unit at a time
// through its upper-case table: one-to-one mappings only, and only those that
// lead back, so that the sharp s, the dotless i and the final sigma keep their
// own form. The table holds every such pair of the Basic Multilingual Plane.
struct Capital {
  char16_t letter, capital;
};
constexpr Capital kCapitals[] = {
#include "pack/build/capitals.inc"
};

char32_t WindowsCapital(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  if (c < 0x80 || c > 0xFFFF) return c;
  const auto it = std::lower_bound(std::begin(kCapitals), std::end(kCapitals), c,
                                   [](const Capital& entry, char32_t key) { return entry.letter < key; });
  return it != std::end(kCapitals) && it->letter == c ? it->capital : c;
}

}  // namespace

std::string CaseKeyOfUtf8(std::string_view utf8) {
  std::string key;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t code = 0;
    const std::size_t n = Utf8Length(utf8, i, &code);
    if (n == 0) {
      // Not UTF-8: kept as it is, behind a byte UTF-8 never has.
      key += '\xFE';
      key += utf8[i++];
      continue;
    }
    const char32_t capital = WindowsCapital(code);
    if (capital == code) {
      key.append(utf8.substr(i, n));
    } else {
      const char16_t unit = char16_t(capital);  // every capital is one UTF-16 unit
      key += res::Utf16ToUtf8(std::u16string_view(&unit, 1));
    }
    i += n;
  }
  return key;
}

std::string CaseKey(std::string_view stored, int codePage) {
  std::string key;
  const auto* bytes = reinterpret_cast<const u8*>(stored.data());
  const i32 length = i32(stored.size());
  for (i32 pos = 0; pos < length;) {
    const i32 end = CharEnd(codePage, bytes, pos, length);
    const std::string_view c = stored.substr(std::size_t(pos), std::size_t(end - pos));
    // ASCII is itself in every supported code page, and the most of any name.
    if (bytes[pos] < 0x80) {
      key += char(WindowsCapital(bytes[pos]));
    } else if (const std::optional<std::string> utf8 = CharToUtf8(c, codePage)) {
      key += CaseKeyOfUtf8(*utf8);
    } else {
      // A character the code page lacks matches only itself; the byte before
      // it, which UTF-8 never has, tells one byte from two.
      key += c.size() == 1 ? '\xFE' : '\xFF';
      key += c;
    }
    pos = end;
  }
  return key;
}

namespace {

bool IsSeparator(const u8* bytes, i32 pos, i32 end) {
  return end == pos + 1 && (bytes[pos] == '\\' || bytes[pos] == '/');
}

// The stored name cut where Windows cuts it.
std::vector<std::string_view> SplitStored(std::string_view stored, int codePage) {
  std::vector<std::string_view> parts;
  const auto* bytes = reinterpret_cast<const u8*>(stored.data());
  const i32 length = i32(stored.size());
  i32 start = 0;
  for (i32 pos = 0; pos < length;) {
    const i32 end = CharEnd(codePage, bytes, pos, length);
    if (IsSeparator(bytes, pos, end)) {
      parts.push_back(stored.substr(std::size_t(start), std::size_t(pos - start)));
      start = end;
    }
    pos = end;
  }
  parts.push_back(stored.substr(std::size_t(start)));
  return parts;
}

// The first character of the part that the code page lacks, described; empty
// when there is none.
std::string UndefinedCharacter(std::string_view part, int codePage) {
  for (const StoredChar& c : StoredChars(part, codePage)) {
    if (c.utf8) continue;
    if (codePage == kUtf8CodePage) {
      char32_t code = 0;
      if (Utf8Length(c.bytes, 0, &code) != c.bytes.size()) return "the byte " + Hex(u8(c.bytes[0])) + " is no UTF-8";
      char codeText[16];
      std::snprintf(codeText, sizeof codeText, "U+%04X", unsigned(code));
      return std::string("contains the control character ") + codeText;
    }
    const std::string which = c.bytes.size() == 1
                                  ? "the byte " + Hex(u8(c.bytes[0])) + " is"
                                  : "the bytes " + Hex(u8(c.bytes[0])) + " " + Hex(u8(c.bytes[1])) + " are";
    return which + " no character in code page " + std::to_string(codePage);
  }
  return "";
}

}  // namespace

std::vector<std::string> FolderPrefixes(std::string_view stored, int codePage) {
  std::vector<std::string> prefixes;
  const auto* bytes = reinterpret_cast<const u8*>(stored.data());
  const i32 length = i32(stored.size());
  for (i32 pos = 0; pos < length;) {
    const i32 end = CharEnd(codePage, bytes, pos, length);
    if (IsSeparator(bytes, pos, end)) prefixes.emplace_back(stored.substr(0, std::size_t(pos)));
    pos = end;
  }
  return prefixes;
}

bool StubTakesName(std::string_view stored, int codePage) {
  const auto* bytes = reinterpret_cast<const u8*>(stored.data());
  if (codePage != kUtf8CodePage)
    return payload::NameStaysInside(bytes, i32(stored.size()), [codePage](const u8* n, i32 p, i32 l) {
      return CharEnd(codePage, n, p, l);
    });
  const std::optional<std::u16string> wide = StrictUtf16(stored);
  return wide && payload::NameStaysInside<true>(
                     wide->data(), i32(wide->size()), [](const char16_t*, i32 p, i32) { return p + 1; }, false, true);
}

std::string WhyTheStubRefuses(std::string_view stored, int codePage) {
  if (stored.empty()) return "empty name";
  const bool utf8 = codePage == kUtf8CodePage;
  if (utf8 && !StrictUtf16(stored)) return "is not strict UTF-8 (\"" + Printable(stored) + "\"), which the stub refuses";
  if (stored[0] == '\\' || stored[0] == '/')
    return "starts with a backslash or slash, so it would lead outside the folder it is extracted to";
  for (const char c : stored) {
    if (u8(c) < 0x20) return "contains the control character " + Hex(u8(c)) + ", which the stub refuses";
    if (c == ':') return "contains a colon, which Windows takes for a drive or a stream, not part of a name";
  }
  const std::vector<std::string_view> parts = SplitStored(stored, codePage);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].find_first_not_of(". ") != std::string_view::npos) continue;
    if (i + 1 == parts.size() && parts[i].empty())
      return "ends with a backslash or slash, so it names a folder, not a file";
    if (parts[i].empty()) return "has an empty level (two separators in a row), which the stub refuses";
    if (parts[i] == "..") return "has a \"..\" level, which leads outside the folder it is extracted to";
    return "has a level made only of dots and spaces (\"" + std::string(parts[i]) +
           "\"), which Windows takes for the folder itself or the one above";
  }
  // What the stub holds the UTF-16 form of a UTF-8 name to besides.
  for (const std::string_view part : utf8 ? parts : std::vector<std::string_view>{}) {
    const std::string shown = "\"" + Printable(part) + "\"";
    if (part.back() == '.' || part.back() == ' ')
      return "has a level that ends with a dot or a space (" + shown + "), which Windows drops, so the stub refuses it";
    if (Utf16Units(part) > kMaxComponentUnits)
      return "has a level of " + std::to_string(Utf16Units(part)) + " UTF-16 units (" + shown +
             "), more than the " + std::to_string(kMaxComponentUnits) + " Windows takes in one file or folder name";
    if (IsDevice(part, codePage)) return "has a level that is a device name reserved by Windows (" + shown + ")";
  }
  return "leads outside the folder it is extracted to";
}

std::string StoredNameProblem(std::string_view stored, int codePage) {
  if (stored.empty()) return "empty name";
  if (!StubTakesName(stored, codePage)) return WhyTheStubRefuses(stored, codePage);
  for (const std::string_view part : SplitStored(stored, codePage)) {
    if (part.empty()) return "has an empty folder name";
    const std::string shown = StoredNameToUtf8(part, codePage);
    const std::string problem = ComponentProblem(part, shown, codePage);
    if (!problem.empty()) return problem;
    const std::string undefined = UndefinedCharacter(part, codePage);
    if (!undefined.empty()) return undefined;
  }
  return "";
}

namespace {

// A component as shown in messages, and its length in UTF-16 units.
struct MeasuredComponent {
  std::string shown;
  std::size_t units;
};

// The name's length is in bytes (an ANSI name) or in UTF-16 units (a UTF-8 one).
NameLength JudgeLength(const std::vector<MeasuredComponent>& components, std::size_t storedBytes,
                       const char* unit = "bytes") {
  NameLength verdict;
  for (const auto& [component, units] : components) {
    if (units > kMaxComponentUnits) {
      verdict.error = "\"" + Printable(component.substr(0, 40)) + "...\" is " + std::to_string(units) +
                      " UTF-16 units long; Windows allows at most " + std::to_string(kMaxComponentUnits) +
                      " in one file or folder name";
      return verdict;
    }
  }
  if (storedBytes > kMaxStoredNameBytes)
    verdict.error = "the name is " + std::to_string(storedBytes) + " " + unit + " long; over " +
                    std::to_string(kMaxStoredNameBytes) +
                    " no working folder is short enough (even C:\\T\\~sfx12345678\\ leaves no more of the "
                    "260 characters a Windows path may have)";
  else if (storedBytes > kLongStoredNameBytes)
    verdict.warning = "the name is " + std::to_string(storedBytes) + " " + unit + " long; over " +
                      std::to_string(kLongStoredNameBytes) +
                      " it passes the 260 characters a Windows path may have under a typical temp folder "
                      "(about 60 characters), and the stub will fail there";
  return verdict;
}

}  // namespace

NameLength CheckNameLength(std::string_view hostName, std::size_t storedBytes) {
  std::vector<MeasuredComponent> components;
  for (std::size_t start = 0; start <= hostName.size();) {
    std::size_t stop = hostName.find('/', start);
    if (stop == std::string_view::npos) stop = hostName.size();
    const std::string_view component = hostName.substr(start, stop - start);
    components.push_back({std::string(component), Utf16Units(component)});
    start = stop + 1;
  }
  return JudgeLength(components, storedBytes);
}

// A character that the code page does not define still becomes one unit when
// Windows converts the name, however its bytes are shown in messages.
NameLength CheckStoredNameLength(std::string_view stored, int codePage) {
  std::vector<MeasuredComponent> components;
  for (const std::string_view part : SplitStored(stored, codePage)) {
    std::size_t units = 0;
    for (const StoredChar& c : StoredChars(part, codePage)) units += c.utf8 ? Utf16Units(*c.utf8) : 1;
    components.push_back({StoredNameToUtf8(part, codePage), units});
  }
  if (codePage == kUtf8CodePage) return JudgeLength(components, Utf16Units(stored), "UTF-16 units");
  return JudgeLength(components, stored.size());
}

std::vector<std::string> StoredNameToHostParts(std::string_view stored, int codePage) {
  std::vector<std::string> parts;
  for (const std::string_view part : SplitStored(stored, codePage)) {
    std::string utf8;
    for (const StoredChar& c : StoredChars(part, codePage)) {
      if (!c.utf8) throw Error("name \"" + StoredNameToUtf8(stored, codePage) + "\": " + UndefinedCharacter(part, codePage));
      utf8 += *c.utf8;
    }
    parts.push_back(std::move(utf8));
  }
  return parts;
}

}  // namespace runpack
