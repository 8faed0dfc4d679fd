#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "archive/payload_layout.h"
#include "pack/image/pe_image.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace packtest {

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The backslash is escaped as well, so an escape in the output can't be confused with the same
// characters in the input. Byte 0x1B gives digits[1] and digits[11], so \x1B.
std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and index before the start of
    // digits.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      static const char digits[] = "0123456789ABCDEF";
      out += "\\x";
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

Bytes ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const fs::path& path, const Bytes& bytes) {
  // A bare file name has an empty parent path, which create_directories would report as an error.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteFileText(const fs::path& path, std::string_view text) { WriteFileBytes(path, ToBytes(text)); }

void SetModified(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  // The first element is the access time and the second the modification time; both get the same
  // value.
  const timespec times[2] = {{time_t(seconds), nanoseconds}, {time_t(seconds), nanoseconds}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path.string());
}

std::vector<std::string> FolderContents(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) { payload::WriteU32(b.data() + at, v); }
// Without a DOS header the signature sits at offset 2, whatever signatureOffset says.
std::size_t SignatureAt(const PeShape& s) { return s.dosHeader ? std::size_t(s.signatureOffset) : 2; }
// The 24 bytes are the 4-byte signature and the 20-byte COFF header; the section table follows the
// optional header.
std::size_t TableAt(const PeShape& s) { return SignatureAt(s) + 24 + s.optionalHeaderSize; }
}  // namespace

// Without sections the last field is the 2-byte optional header size at signature + 20. Otherwise
// it is the last section's 4-byte raw pointer at + 20 of its 40-byte row. For one section and the
// default shape: 128 + 24 + 224 = 376 for the table, so 400.
std::size_t HeaderEnd(const PeShape& s) {
  if (s.sections.empty()) return SignatureAt(s) + 22;
  return TableAt(s) + (s.sections.size() - 1) * 40 + 24;
}

// Negative sizes and pointers are stored as their 32-bit patterns, so malformed sections can be
// made too. Nothing is bounds-checked: with a DOS header the shape must come to at least 64 bytes,
// as the signature offset fills bytes 60 to 63.
Bytes MakePe(const PeShape& s) {
  Bytes b(TableAt(s) + s.sections.size() * 40, 0);
  if (s.dosHeader) {
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 60, std::uint32_t(s.signatureOffset));
  }
  const std::size_t sig = SignatureAt(s);
  b[sig] = 'P';
  b[sig + 1] = 'E';
  Put16(b, sig + 6, std::uint16_t(s.sections.size()));
  Put16(b, sig + 20, s.optionalHeaderSize);
  for (std::size_t i = 0; i < s.sections.size(); ++i) {
    Put32(b, TableAt(s) + i * 40 + 16, std::uint32_t(s.sections[i].rawSize));
    Put32(b, TableAt(s) + i * 40 + 20, std::uint32_t(s.sections[i].rawPointer));
  }
  return b;
}

Bytes MakeStub(std::size_t rawSize) {
  PeShape shape;
  // The second section has no raw data, so its pointer, far past the end of the file, must not
  // count towards the image end.
  shape.sections = {{std::int32_t(rawSize), 0x200}, {0, 0x7FFF0000}};  // plus an uninitialised-data section
  Bytes b = MakePe(shape);
  // The headers take 376 + 2 * 40 = 456 bytes and are padded to 512. With the default rawSize the
  // stub is 1024 bytes long, the offset at which tests expect the first entry.
  b.resize(0x200 + rawSize);
  for (std::size_t i = 0x200; i < b.size(); ++i) b[i] = std::uint8_t(i * 7 + 3);
  return b;
}

Bytes MakeLaunchStub(bool keepsFolders) {
  Bytes b = MakeStub();
  std::copy_n(payload::kLaunchRecordStart.bytes, payload::kLaunchRecordFixedSize, b.begin() + 0x280);
  if (keepsFolders) std::copy_n(payload::kCacheStampName, sizeof payload::kCacheStampName, b.begin() + 0x2C0);
  return b;
}

Bytes MakeUtf8NamesStub() {
  Bytes b = MakeLaunchStub();
  std::copy_n(payload::kUtf8NamesField, payload::kUtf8NamesFieldSize, b.begin() + 0x2A0);
  return b;
}

namespace {

void RemoveScratch(const fs::path& folder) {
  std::error_code ignored;
  // Read-only folders made by a test would stop the removal.
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored))
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(folder, ignored);
}

// The one folder in the temporary folder that holds every scratch folder of
// this test process, removed when the process ends. A death test run afresh
// (the threadsafe style) makes its scratch folders in its parent's, named in
// the environment: it ends by _exit, and only the parent's removal reaches
// what it made.
class ScratchRoot {
 public:
  static constexpr const char* kVariable = "RUNPACK_TEST_SCRATCH";

  ScratchRoot() {
    if (const char* inherited = std::getenv(kVariable); inherited && fs::is_directory(inherited)) {
      path_ = inherited;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "runpack-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    // Others may pass through (never list it): a test runs the packer as another user.
    chmod(pattern.c_str(), 0711);
    path_ = pattern;
    owner_ = getpid();
    setenv(kVariable, pattern.c_str(), 1);
  }
  // Not in a child forked for a death test, which ends before its parent.
  ~ScratchRoot() {
    if (owner_ == getpid()) RemoveScratch(path_);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
  pid_t owner_ = 0;
};

}  // namespace

void ScratchTest::SetUp() {
  static const ScratchRoot root;
  std::string pattern = (root.Path() / "XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir = pattern;
}

void ScratchTest::TearDown() { RemoveScratch(dir); }

// The old values are copied into strings because setenv may invalidate what getenv returned. The
// flags keep an unset variable apart from an empty one, so the destructor can restore either.
ZoneGuard::ZoneGuard(const char* tz) {
  const char* old = std::getenv("TZ");
  hadTz_ = old != nullptr;
  if (old) oldTz_ = old;
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  hadEpoch_ = epoch != nullptr;
  if (epoch) oldEpoch_ = epoch;
  setenv("TZ", tz, 1);
  unsetenv("SOURCE_DATE_EPOCH");
  // Makes the C library take up the new TZ for conversions in this process.
  tzset();
}

ZoneGuard::~ZoneGuard() {
  if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
  else unsetenv("TZ");
  if (hadEpoch_) setenv("SOURCE_DATE_EPOCH", oldEpoch_.c_str(), 1);
  else unsetenv("SOURCE_DATE_EPOCH");
  tzset();
}

// Output goes to files rather than pipes, so a child that writes a lot can't block while the
// parent waits. Two runs at once in one folder would overwrite each other's output.
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& workDir,
                     const std::vector<std::string>& settings) {
  const fs::path outFile = workDir / ".cli-stdout", errFile = workDir / ".cli-stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added. The output files are opened before the change of
  // folder, since a relative workDir would otherwise be applied twice.
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, which must not change until the child has started; env
  // and envp below work the same way.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Names are compared in full up to the '='. A setting TZ=JST-9 drops an inherited TZ=UTC0 but
    // keeps TZDIR, and no name ends up in the list twice because of a setting.
    for (const std::string& s : settings) replaced = replaced || s.substr(0, s.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  CliResult result;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // Destroyed before the check so that the throwing path releases it too.
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const Bytes out = ReadFileBytes(outFile), err = ReadFileBytes(errFile);
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  fs::remove(outFile);
  fs::remove(errFile);
  return result;
}

CliResult RunCli(const std::vector<std::string>& args, const fs::path& workDir) {
  return RunProgram(RUNPACK_EXE, args, workDir);
}

CliResult RunCliWithin(std::size_t megabytes, const std::vector<std::string>& args, const fs::path& workDir) {
  if (!kAddressSpaceLimited) return RunCli(args, workDir);
  std::vector<std::string> shell{"-c", "ulimit -v " + std::to_string(megabytes << 10) + " && exec \"$0\" \"$@\"",
                                 RUNPACK_EXE};
  shell.insert(shell.end(), args.begin(), args.end());
  return RunProgram("/bin/sh", shell, workDir);
}

std::vector<std::string> Snapshot(const fs::path& folder) {
  std::vector<std::string> out;
  // symlink_status doesn't follow a link. A folder that doesn't exist gives an empty snapshot.
  if (!fs::exists(fs::symlink_status(folder))) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), folder).generic_string();
    if (name.rfind(".cli-", 0) == 0) continue;
    // Links are tested first because is_directory follows them and would report a link to a folder
    // as a folder.
    if (it->is_symlink()) out.push_back(name + " l:" + fs::read_symlink(it->path()).string());
    else if (it->is_directory()) out.push_back(name + " d");
    else {
      const Bytes b = ReadFileBytes(it->path());
      out.push_back(name + " f:" + std::string(b.begin(), b.end()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Bytes MakeImage(const ImageShape& shape) {
  constexpr std::uint32_t kFileAlignment = 0x200, kSectionAlignment = 0x1000;
  const auto align = [](std::size_t n, std::uint32_t to) { return std::uint32_t((n + to - 1) / to * to); };
  const std::uint16_t optionalSize = shape.plus ? 0xF0 : 0xE0;
  const std::size_t optional = shape.ntOffset + 24, table = optional + optionalSize;
  const std::uint32_t rawSize = align(shape.section.size(), kFileAlignment);
  if (table + 40 + shape.afterTable.size() > kFileAlignment) throw std::logic_error("the headers outgrow 0x200 bytes");
  Bytes b(kFileAlignment + rawSize, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 60, shape.ntOffset);
  b[shape.ntOffset] = 'P';
  b[shape.ntOffset + 1] = 'E';
  Put16(b, shape.ntOffset + 4, shape.plus ? 0x8664 : 0x14C);
  Put16(b, shape.ntOffset + 6, 1);
  Put16(b, shape.ntOffset + 20, optionalSize);
  Put16(b, shape.ntOffset + 22, shape.plus ? 0x0022 : 0x0102);  // executable; large addresses or 32-bit words
  Put16(b, optional, shape.plus ? runpack::pe::kMagicPe32Plus : runpack::pe::kMagicPe32);
  Put32(b, optional + 8, rawSize);  // SizeOfInitializedData
  Put32(b, optional + 32, kSectionAlignment);
  Put32(b, optional + 36, kFileAlignment);
  Put16(b, optional + 40, 6);  // operating system and subsystem version 6.0
  Put16(b, optional + 48, 6);
  Put32(b, optional + 56, kImageSectionRva + align(shape.section.size(), kSectionAlignment));
  Put32(b, optional + 60, kFileAlignment);
  Put16(b, optional + 68, payload::kSubsystemWindows);
  // The stack and heap sizes, then NumberOfRvaAndSizes and the directories:
  // 64-bit fields in PE32+, so everything after them lies 16 bytes further on.
  const std::uint32_t sizes[] = {0x100000, 0x1000, 0x100000, 0x1000};
  for (std::size_t i = 0; i < 4; ++i) Put32(b, optional + 72 + i * (shape.plus ? 8 : 4), sizes[i]);
  const std::size_t count = shape.plus ? optional + 108 : optional + 92;
  Put32(b, count, 16);
  Put32(b, count + 4 + 8 * runpack::pe::kResourceDirectory, kImageSectionRva);
  Put32(b, count + 8 + 8 * runpack::pe::kResourceDirectory, std::uint32_t(shape.section.size()));
  std::copy_n(".rsrc", 5, b.begin() + std::ptrdiff_t(table));
  Put32(b, table + 8, std::uint32_t(shape.section.size()));
  Put32(b, table + 12, kImageSectionRva);
  Put32(b, table + 16, rawSize);
  Put32(b, table + 20, kFileAlignment);
  Put32(b, table + 36, 0x40000040);  // initialised data, readable
  std::copy(shape.afterTable.begin(), shape.afterTable.end(), b.begin() + std::ptrdiff_t(table + 40));
  std::copy(shape.section.begin(), shape.section.end(), b.begin() + kFileAlignment);
  Put32(b, optional + 64, runpack::pe::ImageChecksum(b, std::uint32_t(optional + 64)));
  return b;
}

runpack::Entry E(std::string name, std::string data, bool run) {
  runpack::Entry e;
  e.name = std::move(name);
  e.data = ToBytes(data);
  // The low half, 0x528F, is the time: hour 10, minute 20, and 15 for the seconds, which DOS
  // counts in twos.
  e.fileDateTime = 0x52CF528F;
  e.run = run;
  return e;
}

// The entries go straight to EncodePayload, so tests can store names that the build command
// refuses.
Bytes Pack(const std::vector<runpack::Entry>& entries) {
  Bytes file = MakeStub();
  const Bytes p = runpack::EncodePayload(entries);
  file.insert(file.end(), p.begin(), p.end());
  return file;
}

Bytes PackUtf8(const std::vector<runpack::Entry>& entries) {
  Bytes file = MakeUtf8NamesStub();
  runpack::LaunchSettings settings;
  settings.utf8Names = true;
  const Bytes record = runpack::EncodeLaunchRecord(settings), p = runpack::EncodePayload(entries);
  file.insert(file.end(), record.begin(), record.end());
  file.insert(file.end(), p.begin(), p.end());
  return file;
}

// A file shorter than the image gives a shorter head, which then compares unequal. The checksum is
// copied only if the image has one and the head holds all 4 bytes of it.
Bytes HeadWithoutChecksum(const Bytes& file, const Bytes& image) {
  Bytes head(file.begin(), file.begin() + std::ptrdiff_t(std::min(file.size(), image.size())));
  const std::uint32_t at = runpack::pe::ChecksumOffset(image);
  if (at != 0 && head.size() >= at + 4) std::copy_n(image.begin() + at, 4, head.begin() + at);
  return head;
}

// ---------------------------------------------------------------------------

namespace {

void Add16(Bytes& b, std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void Add32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

}  // namespace

// A bitmap image of an icon: a BITMAPINFOHEADER and some pixels.
Bytes Dib(int size, std::uint8_t fill) {
  Bytes b;
  Add32(b, 40);
  Add32(b, std::uint32_t(size));
  // An icon's bitmap states double height, as the colour rows are followed by a mask.
  Add32(b, std::uint32_t(2 * size));
  Add16(b, 1);
  Add16(b, 32);
  // 4 bytes for each pixel, then 4 for each mask row, which suits widths up to 32. Size 16 gives
  // 40 + 1024 + 64 = 1128 bytes.
  b.resize(40 + std::size_t(size) * size * 4 + std::size_t(size) * 4, fill);
  return b;
}

Bytes Png(std::uint32_t size) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // PNG numbers are big-endian, unlike those of the other formats here: 256 is 00 00 01 00.
  for (const std::uint32_t v : {size, size}) b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
  b.resize(300, 0x5A);
  return b;
}

Bytes MakeIco(const std::vector<std::pair<int, Bytes>>& images) {
  Bytes file;
  Add16(file, 0);
  Add16(file, 1);
  Add16(file, std::uint32_t(images.size()));
  // Image data starts after the 6-byte header and 16 bytes per directory row. For SampleIco that
  // is 54, then 54 + 1128 = 1182, then 1182 + 4264 = 5446.
  std::uint32_t offset = 6 + 16 * std::uint32_t(images.size());
  for (const auto& [size, data] : images) {
    // 256 doesn't fit in a byte; the format writes it as 0.
    file.insert(file.end(), {std::uint8_t(size == 256 ? 0 : size), std::uint8_t(size == 256 ? 0 : size), 0, 0});
    Add16(file, 1);
    Add16(file, 32);
    Add32(file, std::uint32_t(data.size()));
    Add32(file, offset);
    offset += std::uint32_t(data.size());
  }
  for (const auto& [size, data] : images) file.insert(file.end(), data.begin(), data.end());
  return file;
}

Bytes SampleIco() { return MakeIco({{16, Dib(16, 0x11)}, {32, Dib(32, 0x22)}, {256, Png(256)}}); }


}  // namespace packtest
