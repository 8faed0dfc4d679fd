// What the files of the build share: the steps PlanDistributable takes
// besides its own (collect.cpp, stub.cpp, run_target.cpp), and those of
// WriteDistributable (write.cpp, write_compressed.cpp) over an OutputFile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pack/build/output_file.h"
#include "pack/host/host.h"
#include "pack/packer.h"

namespace runpack::build {

using Warn = std::function<void(const std::string&)>;

// "-": the distributable goes to standard output, not to a file of that name.
inline bool IsStandardOutput(const std::filesystem::path& output) { return output == "-"; }

// A file found among the inputs, with its metadata through any symbolic links.
struct Found {
  std::filesystem::path source;
  std::string hostName;
  host::Metadata meta;
};

// The files the inputs contribute, in order, and the inputs whose DEST
// Windows could not hold, told with the names.
struct Collected {
  std::vector<Found> files;
  std::vector<std::string> badDestinations;
};
Collected CollectInputs(const BuildOptions& options, const Warn& warn);

// The code page a build stores names in: the one asked for; else, while every
// name is ASCII, the default one (every ANSI code page stores ASCII as it is,
// so the payload is the same for all of them), and UTF-8, with the names mark,
// once one is not.
int CodePageOfNames(const BuildOptions& options, bool allAscii);
bool IsAscii(std::string_view name);

// "the built-in stub" (of those for a payload with a launch record when
// launch), or the stub file's path, for messages.
std::string StubName(const BuildOptions& options, bool launch);
// The stub's image, and nothing after it; launch: the payload has a launch record.
std::vector<std::uint8_t> LoadStub(const BuildOptions& options, bool launch);
void MakeConsoleProgram(std::vector<std::uint8_t>& stub, const BuildOptions& options);
// Whether the distributable is a console program: as its program is (run, or
// null for a system program), unless --console or --windowed says otherwise.
bool ChooseConsole(const BuildOptions& options, const PlannedEntry* run, const Warn& warn);

// Marks the entry options.run names; an Error when none does, or when its
// name holds a '%'.
void MarkRunTarget(std::vector<PlannedEntry>& entries, const std::string& run, int codePage);
// What Windows will make of the file the stub starts: an Error for a
// shortcut, a warning for anything that is no program.
void CheckRunTarget(const PlannedEntry& e, const Warn& warn);

// The input of a planned entry, as long as it is still the file that was planned.
std::unique_ptr<host::Reader> OpenPlanned(const PlannedEntry& e);
void EncodeHeader(const PlannedEntry& e, std::uint64_t dataSize, std::uint8_t* header);
// The entry's header and name; returns the name's ByteSum.
std::uint32_t PutHeader(OutputFile& out, const PlannedEntry& e, std::uint64_t dataSize);
void PutTerminator(OutputFile& out);
// The deflate mark, every entry deflated where that makes it smaller, and the terminator.
void WriteCompressed(OutputFile& out, const Plan& plan);

}  // namespace runpack::build
