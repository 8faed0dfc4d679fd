// Writing a plan: the stub and the entries streamed into a pending file
// beside the output, which takes the output's place only when complete.
#include <algorithm>
#include <memory>

#include "pack/build/build_steps.h"
#include "pack/image/pe_image.h"

namespace runpack {

namespace build {

using host::Fail;
using payload::i32;
using payload::u8;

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

namespace {

void WriteEntries(OutputFile& out, const Plan& plan) {
  for (const PlannedEntry& e : plan.entries) {
    const std::unique_ptr<host::Reader> in = OpenPlanned(e);
    const std::uint32_t nameSum = PutHeader(out, e, e.size);
    out.PutData(*in, e.size, nameSum);
    out.FileDone();
  }
  PutTerminator(out);
}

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
  add(plan.launchRecord.data(), plan.launchRecord.size());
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

}  // namespace build

using namespace build;

void RemovePendingOutput() noexcept { host::RemovePendingFiles(); }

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
  out.Put(plan.launchRecord.data(), plan.launchRecord.size());
  if (plan.compressLevel != 0)
    WriteCompressed(out, plan);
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
