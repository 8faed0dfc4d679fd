// Building a distributable: decide everything from the inputs' metadata first,
// so that any refusal comes before a byte is written, then stream the files
// into a temporary file beside the output and rename it into place.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "pack/deflate.h"
#include "pack/host.h"
#include "pack/packer.h"
#include "pack/pe_image.h"

namespace runpack {

namespace {

using payload::i32;
using payload::u8;

[[noreturn]] void Fail(const std::filesystem::path& subject, const std::string& what) {
  throw Error(host::PathText(subject) + ": " + what);
}

// "-": the distributable goes to standard output, not to a file of that name.
bool IsStandardOutput(const std::filesystem::path& output) { return output == "-"; }

// A file or folder found among the inputs, with its metadata through any
// symbolic links.
struct Found {
  std::filesystem::path source;
  std::string hostName;
  host::Metadata meta;
};

// Walks the inputs, leaving out what --exclude names and the output itself
// (and its temporary files) when it lies inside an input folder, so that
// building in place works on every run, not only the first.
class Collector {
 public:
  Collector(const BuildOptions& options, const std::function<void(const std::string&)>& warn)
      : options_(options), warn_(warn) {
    if (IsStandardOutput(options.output)) return;
    const std::optional<host::Metadata> out = host::StatIfPresent(options.output);
    if (out && out->kind == host::Kind::kFile) outputId_ = out->id;
    // Through links, as the output is written: its temporaries lie beside the file the links lead to.
    const std::filesystem::path written = host::FollowLinks(options.output);
    if (const std::optional<host::Metadata> meta = host::StatIfPresent(host::FolderOf(written)))
      outputFolderId_ = meta->id;
    outputName_ = host::PathText(written.filename());
    temporaryPrefix_ = host::PathText(host::TemporaryNamePrefix(written));
  }

  std::vector<Found> Collect() {
    for (const BuildInput& input : options_.inputs) {
      const std::optional<Placement> found = Place(input);
      if (!found) continue;
      const Placement& place = *found;
      const host::Metadata meta = host::StatFollowing(input.source);
      if (meta.kind == host::Kind::kFolder) {
        if (!place.under.empty() && ExcludedWithFolders(place.under)) continue;
        std::vector<host::FileId> chain{meta.id};
        Folder(input.source, place.under, chain);
      } else if (meta.kind == host::Kind::kFile) {
        if (outputId_ && meta.id == *outputId_)
          Fail(input.source, "is the output file itself; write the output elsewhere");
        const std::string fileName = host::PathText(input.source.filename());
        const std::string name = place.asName      ? place.under
                                 : place.under.empty() ? fileName
                                                       : place.under + "/" + fileName;
        if (!ExcludedWithFolders(name)) found_.push_back({input.source, name, meta});
      } else {
        Fail(input.source, "neither a file nor a folder (a device, pipe or socket cannot be packed)");
      }
    }
    return std::move(found_);
  }

  // The inputs whose DEST Windows could not hold, told with the names.
  const std::vector<std::string>& BadDestinations() const { return badDestinations_; }

 private:
  // Where an input's files go: under a folder of the packed names ("" for
  // the top), or, for a file, as that very name.
  struct Placement {
    std::string under;
    bool asName = false;
  };

  // The DEST of SOURCE=DEST must itself be a name Windows can hold, so that
  // a bad one is told once, not once for every file under it.
  std::optional<Placement> Place(const BuildInput& input) {
    if (!input.destination) return Placement{};
    std::string dest = *input.destination;
    std::replace(dest.begin(), dest.end(), '\\', '/');
    const std::string argument = host::PathText(input.source) + "=" + *input.destination;
    if (dest.empty()) {
      badDestinations_.push_back(argument + ": no stored path after '='");
      return std::nullopt;
    }
    Placement place;
    place.asName = dest.back() != '/';
    if (!place.asName && dest.size() > 1) dest.pop_back();
    try {
      ToStoredName(dest, options_.codePage);
    } catch (const Error& e) {
      badDestinations_.push_back(argument + ": the stored path: " + e.what());
      return std::nullopt;
    }
    place.under = dest;
    return place;
  }

  bool Excluded(const std::string& hostName) const {
    for (const std::string& pattern : options_.exclude)
      if (GlobMatches(pattern, hostName)) return true;
    return false;
  }

  // A folder that matches takes everything under it along, as in a walk.
  bool ExcludedWithFolders(const std::string& hostName) const {
    for (std::size_t slash = hostName.find('/'); slash != std::string::npos; slash = hostName.find('/', slash + 1))
      if (Excluded(hostName.substr(0, slash))) return true;
    return Excluded(hostName);
  }

  // The output, or one of the temporary files a build of it writes beside it.
  bool IsOutput(const std::string& name, const host::Metadata& meta, const host::FileId& folder) {
    const bool output = (outputId_ && meta.id == *outputId_) ||
                        (outputFolderId_ && folder == *outputFolderId_ &&
                         (name == outputName_ || name.rfind(temporaryPrefix_, 0) == 0));
    if (output && !toldOfOutput_) {
      toldOfOutput_ = true;
      warn_(host::PathText(options_.output) + ": the output lies inside an input folder; it is not packed");
    }
    return output;
  }

  // The number of files it contributes.
  std::size_t Folder(const std::filesystem::path& folder, const std::string& prefix,
                     std::vector<host::FileId>& chain) {
    std::size_t files = 0;
    // Sorted, so that messages about the inputs come in a stable order.
    for (const std::string& name : host::FolderNames(folder)) {
      const std::filesystem::path path = folder / host::PathFromUtf8(name);
      const std::string hostName = prefix.empty() ? name : prefix + "/" + name;
      if (Excluded(hostName)) continue;
      const host::Metadata meta = host::StatFollowing(path);
      if (meta.kind == host::Kind::kFolder) {
        if (std::find(chain.begin(), chain.end(), meta.id) != chain.end())
          Fail(path, "symbolic link loop (leads back to a folder that contains it)");
        chain.push_back(meta.id);
        const std::size_t inside = Folder(path, hostName, chain);
        chain.pop_back();
        if (inside == 0)
          warn_(host::PathText(path) + ": empty folder left out (a distributable holds files, not folders)");
        files += inside;
      } else if (meta.kind == host::Kind::kFile) {
        if (IsOutput(name, meta, chain.back())) continue;
        found_.push_back({path, hostName, meta});
        ++files;
      } else {
        Fail(path, "neither a file nor a folder (a device, pipe or socket cannot be packed)");
      }
    }
    return files;
  }

  const BuildOptions& options_;
  const std::function<void(const std::string&)>& warn_;
  std::optional<host::FileId> outputId_, outputFolderId_;
  std::string outputName_, temporaryPrefix_;
  bool toldOfOutput_ = false;
  std::vector<Found> found_;
  std::vector<std::string> badDestinations_;
};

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
  const std::uint64_t optional = pe + 24;
  const std::uint16_t magic = optional + 2 <= bytes.size() ? payload::ReadU16(bytes.data() + optional) : 0;
  const std::uint64_t directories = optional + (magic == 0x20B ? 112 : 96);
  const std::uint32_t certificates = u32At(directories + 4 * 8), certificatesSize = u32At(directories + 4 * 8 + 4);
  if (certificatesSize != 0 && certificates >= end)
    return "a signature (its certificate table at offset " + std::to_string(certificates) +
           "): sign the distributable after packing, not the stub before";
  const std::uint32_t symbols = u32At(pe + 12);
  if (symbols != 0 && symbols >= end)
    return "a COFF symbol table (at offset " + std::to_string(symbols) + "), which the linker leaves unless told "
           "to strip it (-s, or strip the file)";
  return "data of no kind runpack knows";
}

// The stub's image, and nothing after it: a payload goes right where the
// image ends, and whatever followed (an older payload, a signature) would sit
// between the image and the payload.
std::string StubName(const BuildOptions& options) {
  if (options.stub) return host::PathText(*options.stub);
  return options.compressLevel != 0 ? "the built-in inflating stub" : "the built-in stub";
}

// A compressed payload needs a stub that inflates: the built-in one for that,
// or a stub file that declares it does.
std::vector<std::uint8_t> LoadStub(const BuildOptions& options) {
  const bool compress = options.compressLevel != 0;
  std::vector<std::uint8_t> bytes;
  const std::string subject = StubName(options);
  if (options.stub) {
    bytes = ReadWholeFile(*options.stub, payload::kFileSizeLimit - 1);
    if (compress && !StubInflates(bytes))
      throw Error(subject + ": this stub cannot inflate, so it cannot take a compressed payload; give a stub "
                            "built with inflate, or leave out --stub to use the built-in one");
  } else {
    const std::span<const std::uint8_t> image = compress ? options.inflatingStubImage : options.stubImage;
    if (image.empty())
      throw Error(compress ? "no stub that inflates: this runpack carries none; give one with --stub"
                           : "no stub: this runpack carries none; give one with --stub");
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
// otherwise; one that differs is warned of with what the user will see.
bool ChooseConsole(const BuildOptions& options, const PlannedEntry& run, const std::function<void(const std::string&)>& warn) {
  const std::optional<std::uint16_t> program = ProgramSubsystem(run.source);
  const bool consoleProgram = program == payload::kSubsystemConsole;
  const std::string name = "\"" + run.hostName + "\"";
  if (options.console && program && !consoleProgram)
    warn("--console: " + name + " is a windowed program; started from Explorer, the distributable opens a console "
         "window that stays empty while the program runs");
  if (options.windowed && consoleProgram)
    warn("--windowed: " + name + " is a console program; it gets a console window of its own, and what it reads "
         "and writes does not reach the caller's console, pipes or files");
  return options.console || (!options.windowed && consoleProgram);
}

void DefaultWarn(const std::string& message) { host::WriteText(2, "runpack: warning: " + message + "\n"); }

// Windows holds one file per name, whatever the letter case, and a name
// cannot be a file and a folder at once.
void CheckNamesAreDistinct(const std::vector<PlannedEntry>& entries, int codePage) {
  std::map<std::string, const PlannedEntry*> byKey;
  for (const PlannedEntry& e : entries) {
    const auto [it, added] = byKey.emplace(CaseKey(e.name, codePage), &e);
    if (added) continue;
    const PlannedEntry& other = *it->second;
    const std::string both = host::PathText(other.source) + " and " + host::PathText(e.source);
    if (other.name == e.name) throw Error(both + " would both be stored as \"" + e.hostName + "\"");
    throw Error(both + ": \"" + other.hostName + "\" and \"" + e.hostName +
                "\" differ only in letter case, which Windows does not tell apart");
  }
  for (const PlannedEntry& e : entries) {
    for (const std::string& folder : FolderPrefixes(e.name, codePage)) {
      const auto it = byKey.find(CaseKey(folder, codePage));
      if (it != byKey.end())
        throw Error(host::PathText(it->second->source) + " and " + host::PathText(e.source) + ": \"" +
                    it->second->hostName + "\" would be both a file and the folder of \"" + e.hostName + "\"");
    }
  }
}

void MarkRunTarget(std::vector<PlannedEntry>& entries, const std::string& run, int codePage) {
  if (run.empty()) throw Error("no program to run was named");
  std::string hostForm = run;
  std::replace(hostForm.begin(), hostForm.end(), '\\', '/');
  std::optional<std::string> key;
  try {
    key = CaseKey(ToStoredName(hostForm, codePage), codePage);
  } catch (const Error&) {
    // Not a name that could be stored, so it names no entry.
  }
  for (PlannedEntry& e : entries) {
    if (key && CaseKey(e.name, codePage) == *key) {
      if (payload::RunTargetNameExpands(reinterpret_cast<const std::uint8_t*>(e.name.data()), payload::i32(e.name.size())))
        throw Error("the program to run, \"" + e.hostName + "\", has '%' in its name: " + kPercentRefused);
      e.run = true;
      return;
    }
  }
  std::string message = "the program to run, \"" + run + "\", is not among the packed files";
  constexpr std::size_t kShown = 10;
  message += entries.size() <= kShown ? "; they are:" : "; the first of them are:";
  for (std::size_t i = 0; i < entries.size() && i < kShown; ++i) message += " \"" + entries[i].hostName + "\"";
  throw Error(message);
}

// Writes through one buffer, so that many small files still leave in large
// writes; small files are read straight into the buffer. Large files are
// copied inside the kernel where the host can: their checksums are then
// summed from the output as written, on another thread, and put into their
// places at the end.
class OutputFile {
 public:
  OutputFile(host::PendingFile& file, const std::function<void(const BuildProgress&)>& progress,
             BuildProgress& state)
      : file_(file), buffer_(kCopyBufferSize), progress_(progress), state_(state) {}

  void Put(const void* bytes, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
      if (fill_ == buffer_.size()) Flush();
      const std::size_t n = std::min(count, buffer_.size() - fill_);
      std::memcpy(buffer_.data() + fill_, p, n);
      fill_ += n;
      p += n;
      count -= n;
    }
  }

  void PutU32(std::uint32_t value) {
    std::uint8_t b[4];
    payload::WriteU32(b, value);
    Put(b, 4);
  }

  // Copies exactly size bytes of an open input, then the checksum: nameSum
  // plus their ByteSum.
  void PutData(host::Reader& in, std::uint64_t size, std::uint32_t nameSum) {
    std::uint64_t copied = 0;
    const std::uint64_t start = Position();
    if (size >= kCopyBufferSize) {
      Flush();
      copied = file_.CopyInKernel(in, size, [this](std::uint64_t n) { Advance(n); });
    }
    const std::uint32_t readSum = CopyRead(in, copied, size);
    std::uint8_t extra;
    if (in.ReadAt(size, &extra, 1) > 0) Fail(in.Path(), "became longer while it was being packed");
    if (copied == 0) {
      PutU32(nameSum + readSum);
      return;
    }
    // Only the bytes copied in the kernel are read back; the rest passed
    // through the buffer and were summed there.
    file_.SumLater(start, copied);
    lateChecksums_.push_back({Position(), nameSum + readSum});
    PutU32(0);
  }

  // Writes what is left in the buffer, the checksums summed later, and the
  // image checksum over all of it into the CheckSum field at checksumAt (0:
  // none), which was counted with the value stub holds there.
  void Finish(std::uint32_t checksumAt, std::span<const std::uint8_t> stub) {
    Flush();
    const std::vector<WordSum> sums = file_.TakeLateSums();
    if (sums.size() != lateChecksums_.size()) throw Error("internal error: checksums were lost");
    for (std::size_t i = 0; i < sums.size(); ++i) {
      std::uint8_t b[4];
      payload::WriteU32(b, lateChecksums_[i].sum + sums[i].ByteSum());
      file_.WriteAt(lateChecksums_[i].at, b, 4);
      sum_ += sums[i];
      sum_ += SumWords(lateChecksums_[i].at, b, 4);
    }
    if (checksumAt == 0) return;
    const WordSum field = SumWords(checksumAt, stub.data() + checksumAt, 4);
    sum_.even -= field.even;
    sum_.odd -= field.odd;
    std::uint8_t b[4];
    payload::WriteU32(b, pe::ImageChecksum(sum_, file_.Size()));
    file_.WriteAt(checksumAt, b, 4);
  }

  void Flush() {
    sum_ += SumWords(file_.Size(), buffer_.data(), fill_);
    file_.Write(buffer_.data(), fill_);
    fill_ = 0;
  }

  // Counts bytes of file data as done and tells the progress.
  void Advance(std::uint64_t bytes) {
    state_.bytesDone += bytes;
    if (progress_) progress_(state_);
  }

  void FileDone() {
    ++state_.filesDone;
    if (progress_) progress_(state_);
  }

  std::uint64_t Position() const { return file_.Size() + fill_; }

  // Starts a record that may be dropped again (Rewind) and whose placeholders
  // of zeros may be filled in later (Fill). A record that might not fit in
  // the buffer's room starts on an empty buffer, so that dropping it only
  // cuts the file back to where the sum of its bytes stood.
  void BeginRecord(std::uint64_t mostBytes) {
    if (mostBytes > buffer_.size() - fill_) Flush();
    recordStart_ = Position();
    recordOnFlush_ = fill_ == 0;
    recordSum_ = sum_;
  }

  // Puts bytes over zeros put earlier in the record, in the buffer or in the file.
  void Fill(std::uint64_t at, const std::uint8_t* bytes, std::size_t count) {
    for (; count > 0; ++at, ++bytes, --count) {
      if (at >= file_.Size()) {
        buffer_[std::size_t(at - file_.Size())] = *bytes;
      } else {
        file_.WriteAt(at, bytes, 1);
        sum_ += SumWords(at, bytes, 1);
      }
    }
  }

  // Drops the record begun last, as if it had never been put, progress included.
  void Rewind(std::uint64_t dataBytes) {
    if (!lateChecksums_.empty() && lateChecksums_.back().at >= recordStart_)
      throw Error("internal error: rewound a checksum");
    if (recordStart_ >= file_.Size()) {
      fill_ = std::size_t(recordStart_ - file_.Size());
    } else {
      if (!recordOnFlush_) throw Error("internal error: a record outgrew the buffer's room");
      fill_ = 0;
      file_.Truncate(recordStart_);
      sum_ = recordSum_;
    }
    state_.bytesDone -= dataBytes;
  }

 private:
  struct LateChecksum {
    std::uint64_t at;
    std::uint32_t sum;  // of the name and of the bytes not read back
  };

  // Reads the input from offset done to size through the buffer; the
  // ByteSum of those bytes.
  std::uint32_t CopyRead(host::Reader& in, std::uint64_t done, std::uint64_t size) {
    std::uint32_t sum = 0;
    while (done < size) {
      if (fill_ == buffer_.size()) Flush();
      const std::size_t want = std::size_t(std::min<std::uint64_t>(size - done, buffer_.size() - fill_));
      const std::size_t n = in.ReadAt(done, buffer_.data() + fill_, want);
      if (n == 0) Fail(in.Path(), "became shorter while it was being packed");
      sum += payload::ByteSum(buffer_.data() + fill_, i32(n));
      fill_ += n;
      done += n;
      Advance(n);
    }
    return sum;
  }

  host::PendingFile& file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t fill_ = 0;
  std::vector<LateChecksum> lateChecksums_;
  WordSum sum_;  // of every byte written, the late checksums as 0
  std::uint64_t recordStart_ = 0;
  bool recordOnFlush_ = false;
  WordSum recordSum_;
  const std::function<void(const BuildProgress&)>& progress_;
  BuildProgress& state_;
};

// The input of a planned entry, as long as it is still the file that was planned.
std::unique_ptr<host::Reader> OpenPlanned(const PlannedEntry& e) {
  auto in = std::make_unique<host::Reader>(e.source);
  const host::Metadata& meta = in->Info();
  if (meta.id.volume != e.device || meta.id.index != e.inode || meta.size != e.size)
    Fail(e.source, "changed while the files were being packed");
  in->ExpectSequential();
  return in;
}

void EncodeHeader(const PlannedEntry& e, std::uint64_t dataSize, std::uint8_t* header) {
  payload::EntryHeader h{};
  h.RunFlag = e.run ? payload::kRunFlagSet : 0;
  h.NameLength = i32(e.name.size());
  h.DataSize = i32(dataSize);
  h.FileDateTime = e.fileDateTime;
  h.FileAttributes = e.attributes;
  payload::EncodeEntryHeader(h, header);
}

// The entry's header and name; returns the name's ByteSum.
std::uint32_t PutHeader(OutputFile& out, const PlannedEntry& e, std::uint64_t dataSize) {
  std::uint8_t header[payload::kEntryHeaderSize];
  EncodeHeader(e, dataSize, header);
  out.Put(header, sizeof header);
  out.Put(e.name.data(), e.name.size());
  return payload::ByteSum(reinterpret_cast<const u8*>(e.name.data()), i32(e.name.size()));
}

void PutTerminator(OutputFile& out) {
  const std::uint8_t terminator[payload::kTerminatorSize] = {};
  out.Put(terminator, sizeof terminator);
}

std::string LowerExtension(const std::string& hostName) {
  const std::size_t slash = hostName.rfind('/'), dot = hostName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = hostName.substr(dot);
  for (char& c : extension) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  return extension;
}

// The stub hands the file to Windows to open and waits for the process
// that opens it, in the working folder. A program runs as it is; a batch file
// runs in cmd.exe; a shortcut starts something elsewhere (and the stub would
// delete the folder while that runs, or wait for nothing); anything else opens
// in the program its type is associated with, if the user's machine has one.
void CheckRunTarget(const PlannedEntry& e, const std::function<void(const std::string&)>& warn) {
  host::Reader in(e.source);
  const std::uint32_t imageEnd = FindImageEndAt([&in](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    return in.ReadAt(offset, buffer, count) == count;
  });
  if (imageEnd != 0) return;
  const std::string extension = LowerExtension(e.hostName);
  const std::string what = "the program to run, \"" + e.hostName + "\", ";
  for (const char* shortcut : {".lnk", ".url", ".pif", ".scf", ".website", ".appref-ms"})
    if (extension == shortcut)
      throw Error(what + "is a shortcut (" + extension +
                  "): it starts something outside the folder the files are extracted to, which the stub cannot "
                  "wait for; name the program itself");
  if (extension == ".bat" || extension == ".cmd") {
    warn(what + "is a batch file: cmd.exe runs it and expands '%' in the arguments passed to it");
    return;
  }
  warn(what + "is no Windows program; Windows opens it with the program associated with its type, if the "
              "user's machine has one");
}

void WriteEntries(OutputFile& out, const Plan& plan) {
  for (const PlannedEntry& e : plan.entries) {
    const std::unique_ptr<host::Reader> in = OpenPlanned(e);
    const std::uint32_t nameSum = PutHeader(out, e, e.size);
    out.PutData(*in, e.size, nameSum);
    out.FileDone();
  }
  PutTerminator(out);
}

// Reads the entries in pieces of one chunk, has them deflated on every core,
// and writes the blocks in order as they come back. Whether an entry is
// smaller deflated is known only after its last block: when it is not, what
// was written of it is dropped and it is written again as it is.
class CompressedWriter {
 public:
  CompressedWriter(OutputFile& out, const Plan& plan)
      : out_(out), plan_(plan), pool_(plan.compressLevel, plan.threads) {}

  void Write() {
    out_.Put(payload::kDeflateMark.bytes, payload::kDeflateMarkSize);
    for (std::size_t i = 0; i < plan_.entries.size(); ++i) Read(i);
    while (!pool_.Empty()) Deliver();
    PutTerminator(out_);
  }

 private:
  struct Tag {
    std::size_t entry;
    bool first, last;
  };

  void Read(std::size_t index) {
    const PlannedEntry& e = plan_.entries[index];
    const std::unique_ptr<host::Reader> in = OpenPlanned(e);
    std::uint64_t done = 0;
    do {
      while (pool_.Full()) Deliver();
      const std::size_t n = std::size_t(std::min<std::uint64_t>(payload::kCopyChunkSize, e.size - done));
      std::vector<std::uint8_t> buffer = pool_.SpareBuffer();
      buffer.resize(n);
      if (n > 0 && in->ReadAt(done, buffer.data(), n) != n) Fail(e.source, "became shorter while it was being packed");
      pool_.Submit(std::move(buffer));
      tags_.push_back({index, done == 0, done + n == e.size});
      done += n;
    } while (done < e.size);
    std::uint8_t extra;
    if (in->ReadAt(e.size, &extra, 1) > 0) Fail(e.source, "became longer while it was being packed");
  }

  void Deliver() {
    const Tag tag = tags_.front();
    tags_.pop_front();
    ParallelDeflate::Piece piece = pool_.TakeOldest();
    const PlannedEntry& e = plan_.entries[tag.entry];
    if (tag.first) {
      // Blocks can come out a little longer than the file when it does not shrink.
      out_.BeginRecord(RecordSize(e.name.size(), payload::kInflatedSizeSize + e.size) + e.size / 64 + 64);
      recordStart_ = out_.Position();
      nameSum_ = PutHeader(out_, e, 0);  // DataSize goes in once the blocks are known
      out_.PutU32(std::uint32_t(e.size));
      packed_ = 0;
      sum_ = 0;
    }
    out_.PutU32(std::uint32_t(piece.packed.size()));
    out_.Put(piece.packed.data(), piece.packed.size());
    packed_ += payload::kPackedLengthSize + piece.packed.size();
    sum_ += piece.sum;
    out_.Advance(piece.input.size());
    pool_.Recycle(std::move(piece));
    if (tag.last) FinishEntry(e);
  }

  void FinishEntry(const PlannedEntry& e) {
    if (packed_ < e.size) {
      std::uint8_t field[4];
      payload::WriteU32(field, std::uint32_t(payload::kInflatedSizeSize + packed_));
      out_.Fill(recordStart_ + payload::kDataSizeOffset, field, sizeof field);
      out_.PutU32(nameSum_ + sum_);
    } else {
      out_.Rewind(e.size);
      const std::unique_ptr<host::Reader> in = OpenPlanned(e);
      const std::uint32_t nameSum = PutHeader(out_, e, payload::kInflatedSizeSize + e.size);
      out_.PutU32(std::uint32_t(e.size));
      out_.PutData(*in, e.size, nameSum);
    }
    out_.FileDone();
  }

  OutputFile& out_;
  const Plan& plan_;
  ParallelDeflate pool_;
  std::deque<Tag> tags_;  // one per piece in the pool, in the same order
  std::uint64_t recordStart_ = 0, packed_ = 0;
  std::uint32_t nameSum_ = 0, sum_ = 0;
};

// A rule that matches nothing is only told of: one set of rules may serve
// several products, not all of which have every kind of file.
void ApplyAttributeRules(std::vector<PlannedEntry>& entries, const std::vector<AttributeRule>& rules,
                         const std::function<void(const std::string&)>& warn) {
  for (const AttributeRule& rule : rules) {
    bool matched = false;
    for (PlannedEntry& e : entries) {
      if (!GlobMatches(rule.pattern, e.hostName)) continue;
      e.attributes = ApplyAttributeRule(rule, e.attributes);
      matched = true;
    }
    if (!matched) warn("--attributes \"" + rule.text + "\": the pattern matches none of the packed files");
  }
}

}  // namespace

void RemovePendingOutput() noexcept { host::RemovePendingFiles(); }

BuildInput ParseInput(std::string_view argument) {
  const auto present = [](std::string_view text) {
    try {
      return !text.empty() && host::LookAt(host::PathFromUtf8(text)) != host::Presence::kMissing;
    } catch (const Error&) {
      return false;
    }
  };
  const std::size_t last = argument.rfind('=');
  if (last == std::string_view::npos || present(argument)) return BuildInput(host::PathFromUtf8(argument));
  // Splitting at the last '=' first keeps a SOURCE whose name holds one.
  for (std::size_t at = last; at != std::string_view::npos && at > 0; at = argument.rfind('=', at - 1)) {
    if (present(argument.substr(0, at)))
      return BuildInput(host::PathFromUtf8(argument.substr(0, at)), std::string(argument.substr(at + 1)));
  }
  throw Error(Printable(argument) + ": no such file or folder, and \"" + Printable(argument.substr(0, last)) +
              "\" before the '=' of SOURCE=DEST is none either");
}

Plan PlanDistributable(const BuildOptions& options) {
  const auto warn = options.warn ? options.warn : DefaultWarn;
  const int codePage = options.codePage;
  if (!IsSupportedCodePage(codePage)) throw Error("code page " + std::to_string(codePage) + " is not supported");
  if (options.output.empty()) throw Error("no output file was named");
  if (options.inputs.empty()) throw Error("no input files or folders were named");

  const std::optional<host::Metadata> out =
      IsStandardOutput(options.output) ? std::nullopt : host::StatIfPresent(options.output);
  if (out && out->kind == host::Kind::kFolder) Fail(options.output, "is a folder");

  if (options.compressLevel < 0 || options.compressLevel > 9)
    throw Error("compression level " + std::to_string(options.compressLevel) + " is not one of 1 to 9");
  // The compressed writer goes back to fill in sizes and to cut back entries
  // that did not shrink, which a device or pipe does not allow.
  if (options.compressLevel != 0 && (IsStandardOutput(options.output) || (out && out->kind == host::Kind::kOther)))
    Fail(options.output, "is standard output, a device or a pipe, which --compress cannot write (it goes back to "
                         "fill in sizes); write to a file and copy that");
  Plan plan;
  plan.compressLevel = options.compressLevel;
  plan.threads = options.threads;
  if (options.console && options.windowed) throw Error("--console and --windowed ask for both personalities; give one");
  plan.stub = LoadStub(options);
  if (options.stub && out) {
    const std::optional<host::Metadata> stubMeta = host::StatIfPresent(*options.stub);
    if (stubMeta && stubMeta->id == out->id) Fail(options.output, "is also the stub; write the output elsewhere");
  }

  const std::optional<std::int64_t> sourceDateEpoch = SourceDateEpochFromEnvironment();
  const TimeZone zone = options.timeZone.value_or(sourceDateEpoch ? TimeZone::kUtc : TimeZone::kLocal);
  // Every name Windows could not hold is told in one run, not one per run.
  Collector collector(options, warn);
  const std::vector<Found> found = collector.Collect();
  std::vector<std::string> badNames = collector.BadDestinations();
  for (const Found& f : found) {
    PlannedEntry e;
    e.source = f.source;
    e.hostName = f.hostName;
    try {
      e.name = ToStoredName(f.hostName, codePage);
    } catch (const Error& error) {
      badNames.push_back(host::PathText(f.source) + ": " + error.what());
      continue;
    }
    const NameLength length = CheckNameLength(e.hostName, e.name.size());
    if (!length.error.empty()) badNames.push_back(host::PathText(f.source) + ": " + length.error);
    if (!length.warning.empty()) warn(host::PathText(f.source) + ": " + length.warning);
    e.size = f.meta.size;
    if (e.size >= payload::kFileSizeLimit)
      Fail(f.source, std::to_string(e.size) + " bytes: too large, a distributable must stay below 2 GiB");
    const DosDateTime time = ToDosDateTime(f.meta.modified, sourceDateEpoch, zone);
    e.fileDateTime = time.value;
    if (time.clamp == DosDateTime::kRaisedTo1980)
      warn(host::PathText(f.source) + ": last-write time is before 1980; stored as " + FormatDosDateTime(time.value));
    if (time.clamp == DosDateTime::kLoweredTo2107)
      warn(host::PathText(f.source) + ": last-write time is after 2107; stored as " + FormatDosDateTime(time.value));
    e.attributes = kAttributeArchive | (f.meta.readOnly ? kAttributeReadOnly : 0);
    e.device = f.meta.id.volume;
    e.inode = f.meta.id.index;
    plan.entries.push_back(std::move(e));
  }
  if (!badNames.empty()) {
    std::string message;
    for (const std::string& line : badNames) message += (message.empty() ? "" : "\n") + line;
    throw Error(message);
  }
  if (plan.entries.empty()) throw Error("no files to pack: the input folders hold no files");

  std::sort(plan.entries.begin(), plan.entries.end(),
            [](const PlannedEntry& a, const PlannedEntry& b) { return a.name < b.name; });
  CheckNamesAreDistinct(plan.entries, codePage);
  MarkRunTarget(plan.entries, options.run, codePage);
  for (const PlannedEntry& e : plan.entries)
    if (e.run && e.size > 0) CheckRunTarget(e, warn);
  ApplyAttributeRules(plan.entries, options.attributeRules, warn);
  const auto runEntry = std::find_if(plan.entries.begin(), plan.entries.end(), [](const PlannedEntry& e) { return e.run; });
  plan.console = ChooseConsole(options, *runEntry, warn);
  if (plan.console) MakeConsoleProgram(plan.stub, options);
  plan.stub = ApplyResources(std::move(plan.stub), StubName(options), options.resources, runEntry->source, warn);
  pe::SetChecksum(plan.stub, 0);

  // A compressed payload is never larger than with every entry stored as it
  // is after its size, so that bound is checked before anything is written.
  const bool compress = plan.compressLevel != 0;
  std::uint64_t total = plan.stub.size() + payload::kTerminatorSize + (compress ? payload::kDeflateMarkSize : 0);
  for (const PlannedEntry& e : plan.entries) {
    plan.dataBytes += e.size;
    total += RecordSize(e.name.size(), (compress ? payload::kInflatedSizeSize : 0) + e.size);
    if (total >= payload::kFileSizeLimit)
      throw Error("the output would be " + std::to_string(total) +
                  " bytes or more; a distributable must stay below 2 GiB (2147483648 bytes)");
  }
  plan.outputBytes = total;
  if (plan.dataBytes == 0)
    throw Error("all input files are empty; a distributable needs at least one byte of file data");
  for (const PlannedEntry& e : plan.entries)
    if (e.run && e.size == 0) warn("the program to run, \"" + e.hostName + "\", is an empty file");
  return plan;
}

namespace {

// The words of the whole distributable the plan makes, its CheckSum field as
// 0: a pass over the inputs that writes nothing.
WordSum SumDistributable(const Plan& plan) {
  WordSum sum = SumWords(0, plan.stub.data(), plan.stub.size());
  std::uint64_t at = plan.stub.size();
  std::vector<std::uint8_t> buffer(kCopyBufferSize);
  const auto add = [&sum, &at](const std::uint8_t* bytes, std::size_t count) {
    sum += SumWords(at, bytes, count);
    at += count;
  };
  for (const PlannedEntry& e : plan.entries) {
    std::uint8_t header[payload::kEntryHeaderSize];
    EncodeHeader(e, e.size, header);
    add(header, sizeof header);
    add(reinterpret_cast<const u8*>(e.name.data()), e.name.size());
    std::uint32_t checksum = payload::ByteSum(reinterpret_cast<const u8*>(e.name.data()), i32(e.name.size()));
    host::Reader in(e.source);
    for (std::uint64_t done = 0; done < e.size;) {
      const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), e.size - done));
      const std::size_t n = in.ReadAt(done, buffer.data(), want);
      if (n == 0) Fail(e.source, "became shorter while it was being packed");
      checksum += payload::ByteSum(buffer.data(), i32(n));
      add(buffer.data(), n);
      done += n;
    }
    std::uint8_t b[4];
    payload::WriteU32(b, checksum);
    add(b, 4);
  }
  return sum;  // the terminator's zeros add nothing
}

}  // namespace

std::uint64_t WriteDistributable(const Plan& plan, const std::filesystem::path& output,
                                 const std::function<void(const BuildProgress&)>& progress) {
  host::PendingFile file(output);
  if (file.Straight() && plan.compressLevel != 0)
    Fail(output, "is a device or a pipe, which --compress cannot write (it goes back to fill in sizes)");
  std::vector<std::uint8_t> stub = plan.stub;
  std::uint32_t checksumAt = pe::ChecksumOffset(stub);
  if (file.Straight() && checksumAt != 0) {
    // No going back to the CheckSum field of a device or pipe: it is summed
    // first, reading the inputs twice.
    pe::SetChecksum(stub, pe::ImageChecksum(SumDistributable(plan), plan.outputBytes));
    checksumAt = 0;
  }
  BuildProgress state;
  state.bytesTotal = plan.dataBytes;
  state.filesTotal = plan.entries.size();
  OutputFile out(file, progress, state);
  out.Put(stub.data(), stub.size());
  if (plan.compressLevel != 0)
    CompressedWriter(out, plan).Write();
  else
    WriteEntries(out, plan);
  out.Finish(checksumAt, stub);
  const std::uint64_t written = file.Size();
  file.Commit(true);
  return written;
}

Plan BuildDistributable(const BuildOptions& options) {
  Plan plan = PlanDistributable(options);
  plan.outputBytes = WriteDistributable(plan, options.output, options.progress);
  return plan;
}

}  // namespace runpack
