// The stub a build puts in front: the built-in one (or the one that inflates,
// for a compressed payload) or a file, checked to be an executable image with
// nothing after it, and made a console program when asked.
#include "pack/build/build_steps.h"
#include "pack/image/pe_image.h"

namespace runpack::build {

namespace {

// What follows the image of a stub that should end there: a payload of our
// own, a signature, the COFF symbol table a linker leaves unless stripped, or
// bytes of unknown use.
std::string DescribeAfterImage(const std::vector<std::uint8_t>& bytes, std::uint32_t end) {
  const auto u32At = [&bytes](std::uint64_t at) -> std::uint32_t {
    return at + 4 <= bytes.size() ? payload::ReadU32(bytes.data() + at) : 0;
  };
  const std::uint64_t rest = bytes.size() - end;
  if (rest >= std::uint64_t(payload::kEntryHeaderSize)) {
    const payload::EntryHeader h = payload::DecodeEntryHeader(bytes.data() + end);
    if (payload::IsTerminator(h) ||
        (h.RunFlag <= 1 && h.NameLength > 0 && h.DataSize >= 0 &&
         RecordSize(std::uint64_t(h.NameLength), std::uint64_t(h.DataSize)) <= rest))
      return "a runpack payload: it is a packed distributable, not a bare stub";
  }
  const std::uint64_t pe = bytes.size() >= 2 && payload::ReadU16(bytes.data()) == payload::kDosSignature
                               ? u32At(payload::kSignatureOffsetField)
                               : payload::kSignatureOffsetWithoutDos;
  const std::uint64_t optional = pe + pe::kOptionalHeaderOffset;
  const std::uint16_t magic = optional + 2 <= bytes.size() ? payload::ReadU16(bytes.data() + optional) : 0;
  const std::uint64_t directories = optional + pe::DirectoryCountOffset(magic == pe::kMagicPe32Plus) + 4;
  const std::uint64_t certificateEntry = directories + 8 * pe::kCertificateDirectory;
  const std::uint32_t certificates = u32At(certificateEntry), certificatesSize = u32At(certificateEntry + 4);
  if (certificatesSize != 0 && certificates >= end)
    return "a signature (its certificate table at offset " + std::to_string(certificates) +
           "): sign the distributable after packing, not the stub before";
  const std::uint32_t symbols = u32At(pe + pe::kSymbolTablePointerOffset);
  if (symbols != 0 && symbols >= end)
    return "a COFF symbol table (at offset " + std::to_string(symbols) + "), which the linker leaves unless told "
           "to strip it (-s, or strip the file)";
  return "data of no kind runpack knows";
}

}  // namespace

std::string StubName(const BuildOptions& options, bool launch) {
  if (options.stub) return host::PathText(*options.stub);
  return std::string(options.compressLevel != 0 ? "the built-in inflating " : "the built-in ") +
         (launch ? "launch stub" : "stub");
}

// A payload goes right where the image ends, and whatever followed (an older
// payload, a signature) would sit between the image and the payload. A
// compressed payload needs a stub that inflates: the built-in one for that,
// or a stub file that declares it does. Of the built-in ones, only those for a
// launch record carry its reading, the cache and UTF-8 names: a payload without
// one pays for none of them.
std::vector<std::uint8_t> LoadStub(const BuildOptions& options, bool launch) {
  const bool compress = options.compressLevel != 0;
  std::vector<std::uint8_t> bytes;
  const std::string subject = StubName(options, launch);
  if (options.stub) {
    bytes = ReadWholeFile(*options.stub, payload::kFileSizeLimit - 1);
    if (compress && !StubInflates(bytes))
      throw Error(subject + ": this stub cannot inflate, so it cannot take a compressed payload; give a stub "
                            "built with inflate, or leave out --stub to use the built-in one");
    if (options.launch.Any() && !StubReadsLaunchRecords(bytes))
      throw Error(subject + ": this stub reads no launch settings, so it cannot take --args, --run-system, --cwd, "
                            "--unpack-to, --window-text or --no-window; give one that does (runpack-launch-stub.exe, or "
                            "runpack-launch-inflating-stub.exe with --compress), or leave out --stub to use the built-in one");
    if (options.launch.cache && !StubKeepsFolders(bytes))
      throw Error(subject + ": this stub keeps no unpacked folders, so it cannot take --cache (it would refuse the "
                            "distributable); give one that does (runpack-launch-stub.exe, or runpack-launch-inflating-stub.exe "
                            "with --compress), or leave out --stub to use the built-in one");
  } else {
    const std::span<const std::uint8_t> image =
        launch ? (compress ? options.launchInflatingStubImage : options.launchStubImage)
               : (compress ? options.inflatingStubImage : options.stubImage);
    if (image.empty())
      throw Error(std::string(compress ? "no stub that inflates" : "no stub") +
                  (launch ? " and reads launch settings" : "") + ": this runpack carries none; give one with --stub");
    bytes.assign(image.begin(), image.end());
  }
  const std::uint32_t end = FindImageEnd(bytes);
  if (end == 0) throw Error(subject + ": not a Windows executable (no section table with raw data)");
  if (end > bytes.size())
    throw Error(subject + ": truncated: its sections end at offset " + std::to_string(end) + " but it has only " +
                std::to_string(bytes.size()) + " bytes");
  if (end < bytes.size())
    throw Error(subject + ": has " + std::to_string(bytes.size() - end) +
                " bytes after its executable image (which ends at offset " + std::to_string(end) +
                "), where the payload must go: " + DescribeAfterImage(bytes, end));
  return bytes;
}

// The stub's image is one build for both personalities; its Subsystem field
// tells it which one to be.
void MakeConsoleProgram(std::vector<std::uint8_t>& stub, const BuildOptions& options) {
  const std::uint64_t field = FindSubsystemField(stub);
  if (field == 0)
    throw Error((options.stub ? host::PathText(*options.stub) : std::string("the built-in stub")) +
                ": has no optional header with a Subsystem field, so it cannot be made a console program");
  payload::WriteU16(stub.data() + field, payload::kSubsystemConsole);
}

// The distributable takes the personality of its program, unless an option says
// otherwise; one that differs is warned of with what the user will see. A
// system program (no packed one) is windowed unless --console says otherwise.
bool ChooseConsole(const BuildOptions& options, const PlannedEntry* run, const Warn& warn) {
  if (!run) return options.console;
  const std::optional<std::uint16_t> program = ProgramSubsystem(run->source);
  const bool consoleProgram = program == payload::kSubsystemConsole;
  const std::string name = "\"" + run->hostName + "\"";
  if (options.console && program && !consoleProgram)
    warn("--console: " + name + " is a windowed program; started from Explorer, the distributable opens a console "
         "window that stays empty while the program runs");
  if (options.windowed && consoleProgram)
    warn("--windowed: " + name + " is a console program; it gets a console window of its own, and what it reads "
         "and writes does not reach the caller's console, pipes or files");
  return options.console || (!options.windowed && consoleProgram);
}

}  // namespace runpack::build
