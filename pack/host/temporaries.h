// The temporary files a build writes beside its target, as each layer tells
// a leftover of a build that was killed from one that is still being written.
#pragma once

#include <cstdint>
#include <string_view>

#include "pack/host/host.h"

namespace runpack::host {

// Younger than this, a temporary file that looks abandoned may still be a
// build's that has only just created it, or one on a file system whose locks
// do not reach here.
constexpr std::int64_t kStaleSeconds = 60;

// The process id in name, when it is the name of a temporary file written
// beside the target whose names begin with prefix (TemporaryNamePrefix): the
// prefix, the id in decimal, '-' and suffixLength characters. Empty for any
// other name.
template <typename Char>
std::basic_string_view<Char> TemporaryOwner(std::basic_string_view<Char> name, std::basic_string_view<Char> prefix,
                                            std::size_t suffixLength) {
  if (name.substr(0, prefix.size()) != prefix) return {};
  const std::basic_string_view<Char> rest = name.substr(prefix.size());
  const std::size_t dash = rest.find(Char('-'));
  if (dash == 0 || dash == rest.npos || rest.size() != dash + 1 + suffixLength) return {};
  for (std::size_t i = 0; i < dash; ++i)
    if (rest[i] < Char('0') || rest[i] > Char('9')) return {};
  return rest.substr(0, dash);
}

}  // namespace runpack::host
