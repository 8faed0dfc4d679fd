// What the files of the POSIX layer share: failures in the system's words,
// whole writes, and metadata from stat().
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "pack/host/host.h"

namespace runpack::host::posix {

// The system's text for the error; safe on any thread, unlike strerror.
[[noreturn]] void FailErrno(const fs::path& subject, const std::string& doing, int error);

// Writes all count bytes to fd, at offset when given, else where it stands.
void WriteAll(int fd, const void* bytes, std::size_t count, std::optional<std::uint64_t> offset, const fs::path& path);

Metadata FromStat(const struct stat& st);

}  // namespace runpack::host::posix
