// bench-compress: what --compress costs and gives on a corpus folder, measured
// through the packer's library so that the number of deflating threads can be
// chosen.
//
//   bench-compress --corpus DIR --run NAME --stub FILE --inflating-stub FILE --out DIR --rounds N
//                  [--threads-all N]
//
// Writes key=value lines to stdout:
//   stored_bytes, compressed_bytes: the distributable stored (with the stub) and with
//     --compress at level 9 (with the inflating stub)
//   stored_payload_bytes, compressed_payload_bytes: the same without their stubs
//   per_file_deflate_bytes: every file deflated whole at level 9, raw, on its own
//   input_bytes, threads_all, rounds
//   one_us, all_us: median build times with one thread and with threads_all threads
//   pair_ratio: median over the rounds of one_us / all_us
//   stored_us: median build time without compression, for scale
// and leaves DIR/stored.exe and DIR/compressed.exe for the extraction runs.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pack/packer.h"

namespace {

namespace fs = std::filesystem;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The smallest a file-by-file deflate of the same files would be: each whole
// file as one raw stream at level 9, no framing counted.
std::uint64_t PerFileDeflate(const fs::path& corpus) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::vector<std::uint8_t> in = ReadAll(entry.path());
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&s, uLong(in.size())));
    s.next_in = in.data();
    s.avail_in = uInt(in.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    total += std::min<std::uint64_t>(s.total_out, in.size());
    deflateEnd(&s);
  }
  return total;
}

double TimedBuild(runpack::BuildOptions options, const fs::path& stub, int level, unsigned threads,
                  const fs::path& output) {
  options.stub = stub;
  options.compressLevel = level;
  options.threads = threads;
  options.output = output;
  const auto start = std::chrono::steady_clock::now();
  runpack::BuildDistributable(options);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[std::string(argv[i]).substr(2)] = argv[i + 1];
  for (const char* key : {"corpus", "run", "stub", "inflating-stub", "out", "rounds"})
    if (!opt.count(key)) {
      std::cerr << "bench-compress: --" << key << " is required\n";
      return 2;
    }
  const fs::path out = opt["out"];
  fs::create_directories(out);
  const int rounds = std::max(1, std::atoi(opt["rounds"].c_str()));
  const unsigned all = opt.count("threads-all") ? unsigned(std::atoi(opt["threads-all"].c_str())) : 0;
  try {
    runpack::BuildOptions o;
    o.run = opt["run"];
    o.inputs = {fs::path(opt["corpus"])};
    o.stub = opt["stub"];
    o.output = out / "stored.exe";
    o.warn = [](const std::string&) {};
    const runpack::Plan plan = runpack::PlanDistributable(o);
    const unsigned threadsAll = all ? all : std::min(16u, std::max(1u, std::thread::hardware_concurrency()));

    std::vector<double> one, many, stored, ratios;
    const fs::path inflating = opt["inflating-stub"];
    TimedBuild(o, inflating, 9, threadsAll, out / "compressed.exe");  // untimed: the corpus into the cache
    for (int round = 0; round < rounds; ++round) {
      one.push_back(TimedBuild(o, inflating, 9, 1, out / "compressed.exe"));
      many.push_back(TimedBuild(o, inflating, 9, threadsAll, out / "compressed.exe"));
      stored.push_back(TimedBuild(o, opt["stub"], 0, 0, out / "stored.exe"));
      ratios.push_back(one.back() / many.back());
    }
    std::printf("input_bytes=%llu\n", (unsigned long long)plan.dataBytes);
    const std::uint64_t storedBytes = fs::file_size(out / "stored.exe");
    const std::uint64_t compressedBytes = fs::file_size(out / "compressed.exe");
    std::printf("stored_bytes=%llu\n", (unsigned long long)storedBytes);
    std::printf("compressed_bytes=%llu\n", (unsigned long long)compressedBytes);
    std::printf("stored_payload_bytes=%llu\n", (unsigned long long)(storedBytes - fs::file_size(opt["stub"])));
    std::printf("compressed_payload_bytes=%llu\n", (unsigned long long)(compressedBytes - fs::file_size(inflating)));
    std::printf("per_file_deflate_bytes=%llu\n", (unsigned long long)PerFileDeflate(opt["corpus"]));
    std::printf("files=%zu\nthreads_all=%u\nrounds=%d\n", plan.entries.size(), threadsAll, rounds);
    std::printf("one_us=%.0f\nall_us=%.0f\nstored_us=%.0f\npair_ratio=%.4f\n", Median(one), Median(many),
                Median(stored), Median(ratios));
  } catch (const std::exception& e) {
    std::cerr << "bench-compress: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
