// Words as the man pages and the completion see them in help texts.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace runpack::docs {

inline bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

inline std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace runpack::docs
