// Planning a build: everything decided from the inputs' metadata, before a
// byte is written, so that any refusal comes first: the options, the stub,
// the entries with their stored names, times and attributes, the program to
// run, the resources, and the size.
#include <algorithm>
#include <map>
#include <optional>

#include "pack/build/build_steps.h"
#include "pack/image/pe_image.h"

namespace runpack {

namespace build {

namespace {

using host::Fail;

// What the options say on their own; the output as it is now, if it is there.
std::optional<host::Metadata> CheckOptions(const BuildOptions& options) {
  if (options.codePage && !IsSupportedCodePage(*options.codePage))
    throw Error("code page " + std::to_string(*options.codePage) + " is not supported");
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
  return out;
}

// The stub as the distributable's image starts, before its resources.
std::vector<std::uint8_t> PrepareStub(const BuildOptions& options, const std::optional<host::Metadata>& out,
                                      bool launch) {
  std::vector<std::uint8_t> stub = LoadStub(options, launch);
  if (options.stub && out) {
    const std::optional<host::Metadata> stubMeta = host::StatIfPresent(*options.stub);
    if (stubMeta && stubMeta->id == out->id) Fail(options.output, "is also the stub; write the output elsewhere");
  }
  return stub;
}

// One file as it will be stored: its stored name (or, in badNames, why
// Windows could not hold it), size, time and attributes.
std::optional<PlannedEntry> PlanEntry(const Found& f, int codePage, std::optional<std::int64_t> sourceDateEpoch,
                                      TimeZone zone, const Warn& warn, std::vector<std::string>& badNames) {
  PlannedEntry e;
  e.source = f.source;
  e.hostName = f.hostName;
  try {
    e.name = ToStoredName(f.hostName, codePage);
  } catch (const Error& error) {
    badNames.push_back(host::PathText(f.source) + ": " + error.what());
    return std::nullopt;
  }
  const NameLength length = codePage == kUtf8CodePage ? CheckStoredNameLength(e.name, codePage)
                                                      : CheckNameLength(e.hostName, e.name.size());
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
  return e;
}

// The entries of every file the inputs contribute, sorted by stored name.
// Every name Windows could not hold is told in one run, not one per run.
std::vector<PlannedEntry> PlanEntries(const BuildOptions& options, const Collected& collected, int codePage,
                                      const Warn& warn) {
  const std::optional<std::int64_t> sourceDateEpoch = SourceDateEpochFromEnvironment();
  const TimeZone zone = options.timeZone.value_or(sourceDateEpoch ? TimeZone::kUtc : TimeZone::kLocal);
  std::vector<std::string> badNames = collected.badDestinations;
  std::vector<PlannedEntry> entries;
  for (const Found& f : collected.files)
    if (std::optional<PlannedEntry> e = PlanEntry(f, codePage, sourceDateEpoch, zone, warn, badNames))
      entries.push_back(std::move(*e));
  if (!badNames.empty()) {
    std::string message;
    for (const std::string& line : badNames) message += (message.empty() ? "" : "\n") + line;
    throw Error(message);
  }
  if (entries.empty()) throw Error("no files to pack: the input folders hold no files");
  std::sort(entries.begin(), entries.end(), [](const PlannedEntry& a, const PlannedEntry& b) { return a.name < b.name; });
  return entries;
}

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

// The data and the whole output, which must stay below the size limit. A
// compressed payload is never larger than with every entry stored as it is
// after its size, so that bound is checked before anything is written.
void CountBytes(Plan& plan) {
  const bool compress = plan.compressLevel != 0;
  std::uint64_t total = plan.stub.size() + plan.launchRecord.size() + payload::kTerminatorSize +
                        (compress ? payload::kDeflateMarkSize : 0);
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
}

// UTF-8 names need a stub that reads the names mark; the built-in ones do.
void CheckStubReadsUtf8Names(const std::vector<std::uint8_t>& stub, const BuildOptions& options) {
  if (!StubReadsUtf8Names(stub))
    throw Error(StubName(options, true) + ": this stub reads no UTF-8 names, so it cannot take names outside ASCII; give "
                "--codepage N to store them in that ANSI code page, a stub that reads them (runpack-launch-stub.exe, or "
                "runpack-launch-inflating-stub.exe with --compress), or leave out --stub to use the "
                "built-in one");
}

}  // namespace

bool IsAscii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return std::uint8_t(c) < 0x80; });
}

int CodePageOfNames(const BuildOptions& options, bool allAscii) {
  if (options.codePage) return *options.codePage;
  return allAscii ? kDefaultCodePage : kUtf8CodePage;
}

}  // namespace build

Plan PlanDistributable(const BuildOptions& options) {
  using namespace build;
  const Warn warn = options.warn ? options.warn : host::WarnOnStandardError;
  const std::optional<host::Metadata> out = CheckOptions(options);
  if (options.console && options.windowed) throw Error("--console and --windowed ask for both personalities; give one");
  // The launch settings are checked before anything is read.
  LaunchSettings launch = ParseLaunchOptions(options.launch);
  if (launch.systemProgram && !options.run.empty())
    throw Error("--run and --run-system both name the program to start; give one of them");
  Plan plan;
  plan.compressLevel = options.compressLevel;
  plan.threads = options.threads;
  // A stub file is read before the inputs; of the built-in stubs, the launch
  // record picks one, and whether it has one is known once the names are.
  if (options.stub) plan.stub = PrepareStub(options, out, false);
  const Collected collected = CollectInputs(options, warn);
  const int codePage = CodePageOfNames(options, std::all_of(collected.files.begin(), collected.files.end(),
                                                            [](const Found& f) { return IsAscii(f.hostName); }));
  plan.entries = PlanEntries(options, collected, codePage, warn);
  launch.utf8Names = codePage == kUtf8CodePage;
  plan.launchRecord = EncodeLaunchRecord(launch);
  const bool launchStub = !plan.launchRecord.empty();
  if (!options.stub) plan.stub = PrepareStub(options, out, launchStub);
  if (launch.utf8Names) CheckStubReadsUtf8Names(plan.stub, options);
  // The stub's own product name is every distributable's that has none of its own.
  const std::string stubProduct = launch.cache ? ProductName(plan.stub) : "";
  CheckNamesAreDistinct(plan.entries, codePage);
  // A system program runs no packed file; the template names what it opens.
  if (!launch.systemProgram) MarkRunTarget(plan.entries, options.run, codePage);
  for (const PlannedEntry& e : plan.entries)
    if (e.run && e.size > 0) CheckRunTarget(e, warn);
  ApplyAttributeRules(plan.entries, options.attributeRules, warn);
  const auto runEntry = std::find_if(plan.entries.begin(), plan.entries.end(), [](const PlannedEntry& e) { return e.run; });
  plan.console = ChooseConsole(options, runEntry == plan.entries.end() ? nullptr : &*runEntry, warn);
  if (plan.console) MakeConsoleProgram(plan.stub, options);
  for (const std::string& warning : LaunchWarnings(launch)) warn(warning);
  if (plan.console && (launch.windowText || launch.noWindow))
    warn(std::string(launch.noWindow ? "--no-window" : "--window-text") +
         ": a console distributable has no progress window; the option changes nothing");
  // Without a packed program to take them from, the stub keeps its own icon and version.
  ResourceOptions resources = options.resources;
  if (runEntry == plan.entries.end()) resources.stubResources = true;
  plan.stub = ApplyResources(std::move(plan.stub), StubName(options, launchStub), resources,
                             runEntry == plan.entries.end() ? std::filesystem::path() : runEntry->source, warn);
  pe::SetChecksum(plan.stub, 0);
  if (launch.cache) {
    const std::string product = ProductName(plan.stub);
    launch.cache->app = CacheAppName(product.empty() || product == stubProduct ? options.output.stem().string() : product);
    launch.cache->key = ComputeCacheKey(plan, launch);
    plan.launchRecord = EncodeLaunchRecord(launch);
  }
  CountBytes(plan);
  for (const PlannedEntry& e : plan.entries)
    if (e.run && e.size == 0) warn("the program to run, \"" + e.hostName + "\", is an empty file");
  return plan;
}

}  // namespace runpack
