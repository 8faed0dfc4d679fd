// --attributes PATTERN=ATTRS: which entries get which Windows attribute bits.
// Patterns are matched against the packed names in host form, so '/' and '\'
// mean the same, and ASCII letters match either case, as Windows looks up names.
#include <cstdio>

#include "pack/packer.h"

namespace runpack {

namespace {

// One UTF-8 character, or a stray byte taken as itself, so that any name can
// be matched without first being valid.
char32_t NextChar(std::string_view s, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || pos + n > s.size()) {
    ++pos;
    return b;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    const auto t = static_cast<unsigned char>(s[pos + i]);
    if ((t & 0xC0) != 0x80) {
      ++pos;
      return b;
    }
    c = c << 6 | (t & 0x3F);
  }
  pos += n;
  return c;
}

char32_t Fold(char32_t c) {
  if (c == '\\') return '/';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  return c;
}

std::vector<char32_t> Chars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(Fold(NextChar(s, pos)));
  return out;
}

struct Token {
  enum Kind { kLiteral, kOne, kStar, kStars, kFolders, kSet };
  Token(Kind k, char32_t literal = 0) : kind(k), c(literal) {}
  Kind kind;
  char32_t c;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negated = false;
};

std::vector<Token> Tokens(const std::vector<char32_t>& p) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '*') {
      std::size_t stars = 0;
      while (i < p.size() && p[i] == '*') ++stars, ++i;
      if (stars == 1) {
        out.push_back(Token(Token::kStar));
      } else if (i < p.size() && p[i] == '/') {
        out.push_back(Token(Token::kFolders));
        ++i;
      } else {
        out.push_back(Token(Token::kStars));
      }
    } else if (p[i] == '?') {
      out.push_back(Token(Token::kOne));
      ++i;
    } else if (p[i] == '[') {
      // A set runs to the next ']' that is not its first member; without one
      // the '[' is itself.
      std::size_t j = i + 1;
      Token t(Token::kSet);
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) t.negated = true, ++j;
      const std::size_t first = j;
      while (j < p.size() && (p[j] != ']' || j == first)) ++j;
      if (j >= p.size()) {
        out.push_back(Token(Token::kLiteral, '['));
        ++i;
        continue;
      }
      for (std::size_t k = first; k < j; ++k) {
        if (k + 2 < j && p[k + 1] == '-') {
          t.ranges.emplace_back(p[k], p[k + 2]);
          k += 2;
        } else {
          t.ranges.emplace_back(p[k], p[k]);
        }
      }
      out.push_back(std::move(t));
      i = j + 1;
    } else {
      out.push_back(Token(Token::kLiteral, p[i]));
      ++i;
    }
  }
  return out;
}

bool InSet(const Token& t, char32_t c) {
  bool in = false;
  for (const auto& [low, high] : t.ranges) in = in || (c >= low && c <= high);
  return in != t.negated;
}

std::string Invalid(std::string_view text, const std::string& why) {
  return "--attributes \"" + std::string(text) + "\": " + why;
}

std::uint32_t Letter(char c, std::string_view text) {
  switch (c) {
    case 'R':
    case 'r':
      return kAttributeReadOnly;
    case 'H':
    case 'h':
      return kAttributeHidden;
    case 'S':
    case 's':
      return kAttributeSystem;
    case 'A':
    case 'a':
      return kAttributeArchive;
    default:
      throw Error(Invalid(text, std::string("'") + c + "' is no attribute letter (R, H, S, A; or hex as 0x21)"));
  }
}

}  // namespace

bool GlobMatches(std::string_view pattern, std::string_view name) {
  const std::vector<Token> tokens = Tokens(Chars(pattern));
  const std::vector<char32_t> n = Chars(name);
  // match[i][j]: tokens from i on match the name from j on; filled from the end.
  const std::size_t width = n.size() + 1;
  std::vector<char> match((tokens.size() + 1) * width, 0);
  const auto at = [&](std::size_t i, std::size_t j) -> char& { return match[i * width + j]; };
  at(tokens.size(), n.size()) = 1;
  for (std::size_t i = tokens.size(); i-- > 0;) {
    const Token& t = tokens[i];
    bool throughFolder = false;  // for "**/": some '/' at or after j is followed by a match
    for (std::size_t j = n.size() + 1; j-- > 0;) {
      const bool more = j < n.size();
      const bool plain = more && n[j] != '/';
      bool m = false;
      switch (t.kind) {
        case Token::kLiteral:
          m = more && n[j] == t.c && at(i + 1, j + 1);
          break;
        case Token::kOne:
          m = plain && at(i + 1, j + 1);
          break;
        case Token::kSet:
          m = plain && InSet(t, n[j]) && at(i + 1, j + 1);
          break;
        case Token::kStar:
          m = at(i + 1, j) || (plain && at(i, j + 1));
          break;
        case Token::kStars:
          m = at(i + 1, j) || (more && at(i, j + 1));
          break;
        case Token::kFolders:
          throughFolder = throughFolder || (more && n[j] == '/' && at(i + 1, j + 1));
          m = at(i + 1, j) || throughFolder;
          break;
      }
      at(i, j) = m;
    }
  }
  return at(0, 0) != 0;
}

AttributeRule ParseAttributeRule(std::string_view text) {
  const std::size_t equals = text.rfind('=');
  if (equals == std::string_view::npos) throw Error(Invalid(text, "give PATTERN=ATTRS, as in \"*.dll=+R\""));
  AttributeRule rule;
  rule.text = std::string(text);
  rule.pattern = std::string(text.substr(0, equals));
  for (char& c : rule.pattern)
    if (c == '\\') c = '/';
  const std::string_view attrs = text.substr(equals + 1);
  if (rule.pattern.empty()) throw Error(Invalid(text, "the pattern is empty"));
  if (attrs.empty()) throw Error(Invalid(text, "no attributes after '='"));

  const bool hex = attrs.size() > 2 && attrs[0] == '0' && (attrs[1] == 'x' || attrs[1] == 'X');
  const bool decimal = attrs.find_first_not_of("0123456789") == std::string_view::npos;
  if (hex || decimal) {
    const std::string_view digits = hex ? attrs.substr(2) : attrs;
    if (hex && (digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos))
      throw Error(Invalid(text, "\"" + std::string(attrs) + "\" is no 32-bit hexadecimal number"));
    if (decimal && (digits.size() > 10 || std::stoull(std::string(digits)) > 0xFFFFFFFFull))
      throw Error(Invalid(text, "\"" + std::string(attrs) + "\" is no 32-bit number"));
    rule.replace = true;
    rule.value = std::uint32_t(std::stoull(std::string(digits), nullptr, hex ? 16 : 10));
    if ((rule.value & ~kSettableAttributes) != 0) {
      char bits[16];
      std::snprintf(bits, sizeof bits, "0x%X", rule.value & ~kSettableAttributes);
      throw Error(Invalid(text, std::string("the bits ") + bits +
                                    " cannot be set on a file (only R 0x1, H 0x2, S 0x4, A 0x20, 0x80, 0x100, "
                                    "0x1000 and 0x2000)"));
    }
    return rule;
  }
  if (attrs[0] == '+' || attrs[0] == '-') {
    bool adding = true;
    for (const char c : attrs) {
      if (c == '+' || c == '-') {
        adding = c == '+';
        continue;
      }
      const std::uint32_t bit = Letter(c, text);
      if (adding)
        rule.set |= bit, rule.clear &= ~bit;
      else
        rule.clear |= bit, rule.set &= ~bit;
    }
    if (attrs.back() == '+' || attrs.back() == '-')
      throw Error(Invalid(text, "a '+' or '-' without a letter after it"));
    return rule;
  }
  rule.replace = true;
  for (const char c : attrs) rule.value |= Letter(c, text);
  return rule;
}

std::uint32_t ApplyAttributeRule(const AttributeRule& rule, std::uint32_t attributes) {
  if (rule.replace) return rule.value;
  return (attributes & ~rule.clear) | rule.set;
}

}  // namespace runpack
