// Throughput of payload::ByteSum, the checksum the stub and the packer sum over every
// chunk, against a plain read of the same buffer: a loop that XORs every 64-bit word,
// the least work that still touches every byte.
//
// Buffers: one chunk (524,288 bytes, what the stub sums at a time, held in the cache)
// and 64 MiB (from memory). Values reach DoNotOptimize only as constants: its
// read-write form (a "+m,r" operand) is miscompiled by GCC in this library version. Besides the usual Google Benchmark flags:
//   --bench_out=FILE   also write "<name>/<bytes> <bytes per second>" lines to FILE, one
//                      per run, or the median alone of repeated runs when only
//                      aggregates are displayed (--benchmark_display_aggregates_only)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/payload_layout.h"

namespace {

std::vector<payload::u8>& Buffer(std::size_t size) {
  static std::vector<payload::u8> buffer;
  if (buffer.size() != size) {
    buffer.assign(size, 0);
    std::uint32_t x = 0x12345678u;
    for (auto& b : buffer) {
      x = x * 1664525u + 1013904223u;
      b = payload::u8(x >> 24);
    }
  }
  return buffer;
}

void BM_ByteSum(benchmark::State& state) {
  auto& buffer = Buffer(std::size_t(state.range(0)));
  for (auto _ : state) {
    const payload::u8* const data = buffer.data();
    benchmark::DoNotOptimize(data);
    benchmark::ClobberMemory();
    const payload::u32 sum = payload::ByteSum(data, payload::i32(buffer.size()));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void BM_PlainRead(benchmark::State& state) {
  auto& buffer = Buffer(std::size_t(state.range(0)));
  for (auto _ : state) {
    const payload::u8* const data = buffer.data();
    benchmark::DoNotOptimize(data);
    benchmark::ClobberMemory();
    std::uint64_t x = 0;
    const std::size_t words = buffer.size() / 8;
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t w;
      std::memcpy(&w, data + i * 8, 8);
      x ^= w;
    }
    const std::uint64_t result = x;
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

constexpr std::int64_t kChunk = payload::kCopyChunkSize;
constexpr std::int64_t kLarge = 64 << 20;

BENCHMARK(BM_ByteSum)->Arg(kChunk)->Arg(kLarge);
BENCHMARK(BM_PlainRead)->Arg(kChunk)->Arg(kLarge);

// Shows the usual console table and keeps each run's throughput.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // Single runs, or only the median of repetitions where those are reported.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end())
        lines_ += run.run_name.function_name + "/" + run.run_name.args + " " + std::to_string(double(it->second)) + "\n";
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::string& Lines() const { return lines_; }

 private:
  std::string lines_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--bench_out=", 0) == 0)
      out = arg.substr(12);
    else
      rest.push_back(argv[i]);
  }
  int count = int(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  if (!out.empty()) {
    std::ofstream file(out);
    file << recorder.Lines();
    if (!file) return 1;
  }
  return 0;
}
