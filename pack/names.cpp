// Host names to stored names. The stub hands stored names to the ANSI file
// functions unchanged, so every refusal here is a file that Windows would
// either not create, create under another name, or place outside the working
// folder. Refusing at packing time turns a failure on the user's machine into
// an error on the packer's.
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "pack/packer.h"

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

// One conversion; nullopt when some character has no form on the other side.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from)
      : handle_(iconv_open(to.c_str(), from.c_str())) {
    if (handle_ == reinterpret_cast<iconv_t>(-1))
      throw Error("this system's iconv cannot convert from " + from + " to " + to);
  }
  ~Converter() { iconv_close(handle_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  std::optional<std::string> operator()(std::string_view in) {
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    while (srcLeft > 0) {
      if (iconv(handle_, &src, &srcLeft, &dst, &dstLeft) == std::size_t(-1)) {
        if (errno != E2BIG) return std::nullopt;
        const std::size_t used = std::size_t(dst - out.data());
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dstLeft = out.size() - used;
      }
    }
    if (iconv(handle_, nullptr, nullptr, &dst, &dstLeft) == std::size_t(-1)) return std::nullopt;
    out.resize(std::size_t(dst - out.data()));
    return out;
  }

 private:
  iconv_t handle_;
};

std::string IconvName(int codePage) { return "CP" + std::to_string(codePage); }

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

// The name as it may appear in a message: valid UTF-8 as it is, anything else
// and control bytes as \xNN.
std::string Printable(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Length(s, i);
    if (n == 0 || u8(s[i]) < 0x20 || s[i] == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u8(s[i]));
      out += hex;
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

[[noreturn]] void Refuse(std::string_view hostName, const std::string& why) {
  throw Error("name \"" + Printable(hostName) + "\": " + why);
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (and the superscript digits Windows also
// takes for a port number), CONIN$, CONOUT$: Windows opens the device whatever
// extension follows, and ignores spaces before the extension.
bool IsReservedDeviceName(std::string_view component) {
  std::string base(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = AsciiUpper(c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$")
    return true;
  if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// The checks on one folder or file name in its stored bytes.
void CheckStoredComponent(std::string_view hostName, std::string_view hostComponent,
                          const std::string& stored, int codePage) {
  const auto* bytes = reinterpret_cast<const u8*>(stored.data());
  const i32 length = i32(stored.size());
  bool onlyDotsAndSpaces = true;
  u8 last = 0;
  for (i32 pos = 0; pos < length;) {
    const i32 end = CharEnd(codePage, bytes, pos, length);
    const u8 c = bytes[pos];
    if (end == pos + 1) {
      if (c < 0x20) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", c);
        Refuse(hostName, std::string("contains the control character ") + hex);
      }
      if (c == '\\') Refuse(hostName, "contains a backslash, which Windows takes for a folder separator");
      if (c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' || c == '/')
        Refuse(hostName, std::string("contains '") + char(c) + "', which Windows does not allow in file names");
      if (c != '.' && c != ' ') onlyDotsAndSpaces = false;
      last = c;
    } else {
      onlyDotsAndSpaces = false;
      last = 0;
    }
    pos = end;
  }
  if (onlyDotsAndSpaces)
    Refuse(hostName, "\"" + Printable(hostComponent) + "\" is made only of dots and spaces");
  if (last == '.' || last == ' ')
    Refuse(hostName, "\"" + Printable(hostComponent) +
                         "\" ends with a dot or a space, which Windows drops from file names");
}

}  // namespace

bool IsSupportedCodePage(int codePage) {
  return codePage == 874 || IsDoubleBytePage(codePage) || (codePage >= 1250 && codePage <= 1258);
}

std::int32_t CharEnd(int codePage, const std::uint8_t* name, std::int32_t pos, std::int32_t length) {
  if (pos + 1 < length && IsLeadByte(codePage, name[pos])) return pos + 2;
  return pos + 1;
}

std::string ToStoredName(std::string_view hostName, int codePage) {
  if (!IsSupportedCodePage(codePage)) throw Error("code page " + std::to_string(codePage) + " is not supported");
  if (hostName.empty()) throw Error("empty name");
  for (std::size_t i = 0; i < hostName.size();) {
    const std::size_t n = Utf8Length(hostName, i);
    if (n == 0) Refuse(hostName, "is not valid UTF-8");
    i += n;
  }
  if (hostName[0] == '/') Refuse(hostName, "starts with a slash");

  Converter toCodePage(IconvName(codePage), "UTF-8");
  std::string stored;
  for (std::size_t start = 0; start <= hostName.size();) {
    std::size_t stop = hostName.find('/', start);
    if (stop == std::string_view::npos) stop = hostName.size();
    const std::string_view component = hostName.substr(start, stop - start);
    if (component.empty()) Refuse(hostName, "has an empty folder name");
    if (IsReservedDeviceName(component))
      Refuse(hostName, "\"" + Printable(component) + "\" is a device name reserved by Windows");

    std::optional<std::string> converted = toCodePage(component);
    if (!converted) {
      // Name the first character that the code page lacks.
      for (std::size_t i = 0; i < component.size();) {
        char32_t code = 0;
        const std::size_t n = Utf8Length(component, i, &code);
        if (!toCodePage(component.substr(i, n))) {
          char codeText[16];
          std::snprintf(codeText, sizeof codeText, "U+%04X", unsigned(code));
          Refuse(hostName, "the character \"" + std::string(component.substr(i, n)) + "\" (" + codeText +
                               ") has no form in code page " + std::to_string(codePage));
        }
        i += n;
      }
      Refuse(hostName, "cannot be converted to code page " + std::to_string(codePage));
    }
    CheckStoredComponent(hostName, component, *converted, codePage);

    if (!stored.empty()) stored += '\\';
    stored += *converted;
    start = stop + 1;
  }

  const auto* bytes = reinterpret_cast<const u8*>(stored.data());
  const bool inside = payload::NameStaysInside(bytes, i32(stored.size()), [codePage](const u8* n, i32 p, i32 l) {
    return CharEnd(codePage, n, p, l);
  });
  if (!inside) Refuse(hostName, "would leave the folder it is extracted to");
  return stored;
}

std::string StoredNameToUtf8(std::string_view stored, int codePage) {
  if (!IsSupportedCodePage(codePage)) throw Error("code page " + std::to_string(codePage) + " is not supported");
  Converter toUtf8("UTF-8", IconvName(codePage));
  const auto* bytes = reinterpret_cast<const u8*>(stored.data());
  const i32 length = i32(stored.size());
  std::string out;
  for (i32 pos = 0; pos < length;) {
    const i32 end = CharEnd(codePage, bytes, pos, length);
    std::optional<std::string> c;
    if (bytes[pos] >= 0x20 && bytes[pos] != 0x7F) c = toUtf8(stored.substr(std::size_t(pos), std::size_t(end - pos)));
    if (c && !c->empty()) {
      out += *c;
    } else {
      for (i32 i = pos; i < end; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", bytes[i]);
        out += hex;
      }
    }
    pos = end;
  }
  return out;
}

std::string CaseKey(std::string_view stored, int codePage) {
  std::string key(stored);
  const auto* bytes = reinterpret_cast<const u8*>(key.data());
  const i32 length = i32(key.size());
  for (i32 pos = 0; pos < length;) {
    const i32 end = CharEnd(codePage, bytes, pos, length);
    if (end == pos + 1 && key[std::size_t(pos)] >= 'A' && key[std::size_t(pos)] <= 'Z')
      key[std::size_t(pos)] = char(key[std::size_t(pos)] - 'A' + 'a');
    pos = end;
  }
  return key;
}

}  // namespace runpack
