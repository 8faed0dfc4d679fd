// zlib's raw deflate and inflate (no zlib or gzip wrapper: the payload has a
// checksum of its own), with the settings that make the packer's bytes the
// same on every host that has the same zlib.
#include "pack/build/deflate.h"

#include <zlib.h>

#include <algorithm>

#include "archive/payload_layout.h"
#include "pack/packer.h"

namespace runpack {

namespace {

constexpr int kRawWindowBits = -15;
constexpr int kMemoryLevel = 8;

z_stream& Stream(void* p) { return *static_cast<z_stream*>(p); }

}  // namespace

Deflater::Deflater(int level) : stream_(new z_stream{}) {
  if (deflateInit2(&Stream(stream_), level, Z_DEFLATED, kRawWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete &Stream(stream_);
    throw Error("cannot start deflate at level " + std::to_string(level) + " (out of memory?)");
  }
}

Deflater::~Deflater() {
  deflateEnd(&Stream(stream_));
  delete &Stream(stream_);
}

void Deflater::Deflate(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& packed) {
  z_stream& s = Stream(stream_);
  deflateReset(&s);
  packed.resize(deflateBound(&s, uLong(count)));
  s.next_in = const_cast<Bytef*>(bytes);
  s.avail_in = uInt(count);
  s.next_out = packed.data();
  s.avail_out = uInt(packed.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw Error("internal error: deflate did not finish a block");
  packed.resize(s.total_out);
}

Inflater::Inflater() : stream_(new z_stream{}) {
  if (inflateInit2(&Stream(stream_), kRawWindowBits) != Z_OK) {
    delete &Stream(stream_);
    throw Error("cannot start inflate (out of memory?)");
  }
}

Inflater::~Inflater() {
  inflateEnd(&Stream(stream_));
  delete &Stream(stream_);
}

std::string Inflater::Inflate(const std::uint8_t* packed, std::size_t count, std::uint8_t* out, std::size_t expected) {
  z_stream& s = Stream(stream_);
  inflateReset(&s);
  s.next_in = const_cast<Bytef*>(packed);
  s.avail_in = uInt(count);
  s.next_out = out;
  s.avail_out = uInt(expected);
  int result = Z_OK;
  while (result == Z_OK) result = inflate(&s, Z_NO_FLUSH);
  if (result == Z_DATA_ERROR) return std::string("not a valid deflate stream (") + (s.msg ? s.msg : "bad data") + ")";
  if (result == Z_MEM_ERROR) throw Error("out of memory while inflating");
  if (result != Z_STREAM_END)
    return s.avail_out == 0 ? "decodes to more than " + std::to_string(expected) + " bytes"
                            : "the deflate stream ends early, after " + std::to_string(expected - s.avail_out) +
                                  " of " + std::to_string(expected) + " bytes";
  if (s.avail_out != 0)
    return "decodes to " + std::to_string(expected - s.avail_out) + " bytes instead of " + std::to_string(expected);
  if (s.avail_in != 0) return std::to_string(s.avail_in) + " bytes after the end of the deflate stream";
  return "";
}

ParallelDeflate::ParallelDeflate(int level, unsigned threads) {
  if (threads == 0) threads = host::CoreCount();
  limit_ = std::size_t(threads) * 3;
  // A level zlib refuses is an Error here, in the caller's thread.
  { Deflater check(level); }
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<host::Thread>([this, level] { Work(level); }));
}

ParallelDeflate::~ParallelDeflate() {
  {
    host::Locked lock(monitor_);
    stopping_ = true;
    monitor_.NotifyAll();
  }
  workers_.clear();
}

bool ParallelDeflate::Full() const {
  host::Locked lock(monitor_);
  return slots_.size() >= limit_;
}

bool ParallelDeflate::Empty() const {
  host::Locked lock(monitor_);
  return slots_.empty();
}

std::vector<std::uint8_t> ParallelDeflate::SpareBuffer() {
  host::Locked lock(monitor_);
  if (spare_.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(spare_.back().input);
  spare_.pop_back();
  return buffer;
}

void ParallelDeflate::Submit(std::vector<std::uint8_t> input) {
  auto slot = std::make_unique<Slot>();
  slot->piece.input = std::move(input);
  host::Locked lock(monitor_);
  slots_.push_back(std::move(slot));
  monitor_.NotifyAll();
}

ParallelDeflate::Piece ParallelDeflate::TakeOldest() {
  std::unique_ptr<Slot> slot;
  {
    host::Locked lock(monitor_);
    while (!slots_.front()->done) monitor_.Wait();
    slot = std::move(slots_.front());
    slots_.pop_front();
  }
  if (!slot->error.empty()) throw Error(slot->error);
  return std::move(slot->piece);
}

void ParallelDeflate::Recycle(Piece piece) {
  host::Locked lock(monitor_);
  if (spare_.size() < limit_) spare_.push_back(std::move(piece));
}

// Deflates pieces in the order they came until told to stop; a failure is
// handed to whoever takes the piece.
void ParallelDeflate::Work(int level) {
  std::unique_ptr<Deflater> deflater;
  std::string startError;
  try {
    deflater = std::make_unique<Deflater>(level);
  } catch (const std::exception& e) {
    startError = e.what();
  }
  for (;;) {
    Slot* slot = nullptr;
    {
      host::Locked lock(monitor_);
      for (;;) {
        if (stopping_) return;
        for (const std::unique_ptr<Slot>& s : slots_)
          if (!s->started) {
            slot = s.get();
            break;
          }
        if (slot) break;
        monitor_.Wait();
      }
      slot->started = true;
    }
    Piece& p = slot->piece;
    std::string error = startError;
    if (error.empty()) {
      try {
        p.sum = payload::ByteSum(p.input.data(), payload::i32(p.input.size()));
        deflater->Deflate(p.input.data(), p.input.size(), p.packed);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    host::Locked lock(monitor_);
    slot->error = error;
    slot->done = true;
    monitor_.NotifyAll();
  }
}

}  // namespace runpack
