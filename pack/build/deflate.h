// Raw deflate blocks of a compressed payload, as the packer writes them and as
// verify and extract read them back. Every block is a stream of its own, so
// blocks are made in parallel and the result does not depend on how many.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pack/host/host.h"

namespace runpack {

constexpr int kDefaultDeflateLevel = 9;

// One deflate stream state, reused for every block it makes.
class Deflater {
 public:
  explicit Deflater(int level);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  // The raw deflate stream of count bytes (at most payload::kCopyChunkSize).
  void Deflate(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& packed);

 private:
  void* stream_;
};

// One inflate stream state, reused for every block.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  // Decodes one block into out, which must come out exactly expected bytes
  // long; "" then, else what is wrong with it.
  std::string Inflate(const std::uint8_t* packed, std::size_t count, std::uint8_t* out, std::size_t expected);

 private:
  void* stream_;
};

// Deflates pieces on worker threads and gives them back in the order they
// were handed in. At most a few pieces per worker are held at once.
class ParallelDeflate {
 public:
  struct Piece {
    std::vector<std::uint8_t> input;  // size() is the piece's length
    std::vector<std::uint8_t> packed;
    std::uint32_t sum = 0;            // ByteSum of the input
  };

  // threads 0: one per core.
  ParallelDeflate(int level, unsigned threads);
  ~ParallelDeflate();
  ParallelDeflate(const ParallelDeflate&) = delete;
  ParallelDeflate& operator=(const ParallelDeflate&) = delete;

  // Whether Submit would have to wait for TakeOldest first.
  bool Full() const;
  bool Empty() const;
  // A buffer for the next input, reused from a piece taken earlier.
  std::vector<std::uint8_t> SpareBuffer();
  void Submit(std::vector<std::uint8_t> input);
  // Waits for the oldest piece handed in; its buffers may go back through Recycle.
  Piece TakeOldest();
  void Recycle(Piece piece);

 private:
  struct Slot {
    Piece piece;
    bool started = false, done = false;
    std::string error;
  };
  void Work(int level);

  std::size_t limit_;
  // Guards everything below; notified when a piece comes, is done, or all stop.
  mutable host::Monitor monitor_;
  std::deque<std::unique_ptr<Slot>> slots_;  // in the order handed in
  std::vector<Piece> spare_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<host::Thread>> workers_;  // last, so they end first
};

}  // namespace runpack
