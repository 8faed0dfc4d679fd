// The stub's decoder stream by stream: a file of one block whose stream is
// made here, by zlib in all its ways of compressing or bit by bit, and run
// through the whole stub. The stub must take what zlib takes, with the same
// bytes, and refuse what zlib refuses, before any byte of the file is written.
#include "tests/unit/test_support.h"

#include <zlib.h>

#include <functional>
#include <random>

#include "pack/build/deflate.h"

using namespace testing_support;

namespace {

constexpr size_t kChunk = payload::kCopyChunkSize;

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// What zlib makes of the stream as a block of size bytes: the bytes, or
// nothing when it refuses it.
std::optional<std::string> ZlibInflates(const std::string& stream, size_t size) {
  std::vector<uint8_t> out(size);
  runpack::Inflater inflater;
  std::string problem =
      inflater.Inflate(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), out.data(), size);
  if (!problem.empty()) return std::nullopt;
  return Bytes(out);
}

std::string Deflated(const std::string& data, int level, int strategy, int windowBits = 15, int memLevel = 9) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -windowBits, memLevel, strategy), Z_OK);
  std::string out(deflateBound(&z, uLong(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text, binary-like records, runs and noise, so that every kind of code and
// match turns up; distances up to 32 KiB.
std::string Mixed(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  static const char* const kWords[] = {"extract ", "the ", "folder ", "runpack ", "\r\n", "payload ", "0x00401000 "};
  std::string s;
  while (s.size() < size) {
    switch (random() % 5) {
      case 0:
        for (int i = 0; i < 20; ++i) s += kWords[random() % 7];
        break;
      case 1:
        s.append(random() % 300, char(random() % 4 == 0 ? 0 : random()));
        break;
      case 2:
        for (int i = 0; i < 64; ++i) s += char(random());
        break;
      case 3:
        if (s.size() > 40000) s += s.substr(s.size() - 32768, 258 + random() % 600);
        break;
      default:
        for (int i = 0; i < 128; ++i) s += char(0x40 + random() % 16);
    }
  }
  s.resize(size);
  return s;
}

// Deflate's bits: values from the low bit up, Huffman codes from their first bit.
class BitWriter {
 public:
  void Put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  void PutCode(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  // Zeros up to the next byte, as before a stored block's length.
  void Align() {
    while (used_) Bit(0);
  }
  std::string Done() {
    Align();
    return bytes_;
  }

 private:
  void Bit(uint32_t bit) {
    partial_ |= bit << used_;
    if (++used_ == 8) {
      bytes_ += char(partial_);
      partial_ = 0;
      used_ = 0;
    }
  }
  std::string bytes_;
  uint32_t partial_ = 0;
  int used_ = 0;
};

// The canonical prefix code of a set of lengths.
struct PrefixCode {
  std::vector<int> lengths;
  std::vector<uint32_t> codes;
  explicit PrefixCode(std::vector<int> l) : lengths(std::move(l)), codes(lengths.size()) {
    std::vector<uint32_t> count(17), next(17);
    for (int length : lengths) ++count[length];
    count[0] = 0;
    for (int length = 1; length <= 16; ++length) next[length] = (next[length - 1] + count[length - 1]) << 1;
    for (size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s]) codes[s] = next[lengths[s]]++;
  }
  void Put(BitWriter& w, int symbol) const { w.PutCode(codes[symbol], lengths[symbol]); }
};

// The fixed code's lengths.
std::vector<int> FixedLiteralLengths() {
  std::vector<int> l(288);
  for (int s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return l;
}

// A complete code-length code: 0-12 in four bits, 13-18 in five.
std::vector<int> PlainCodeLengthLengths() {
  std::vector<int> l(19, 4);
  for (int s = 13; s < 19; ++s) l[s] = 5;
  return l;
}

constexpr int kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A length-code symbol and its extra bits, for the code lengths of a block.
struct LengthOp {
  int symbol;
  uint32_t extra = 0;
};

// The header of a block with its own codes: the lengths of both codes, each
// sent as its own code-length symbol unless ops are given.
void PutDynamicHeader(BitWriter& w, bool last, const std::vector<int>& literalLengths,
                      const std::vector<int>& distanceLengths, const std::vector<int>& codeLengthLengths,
                      std::vector<LengthOp> ops = {}) {
  w.Put(last, 1);
  w.Put(2, 2);
  w.Put(uint32_t(literalLengths.size() - 257), 5);
  w.Put(uint32_t(distanceLengths.size() - 1), 5);
  w.Put(19 - 4, 4);
  for (int s : kCodeLengthOrder) w.Put(uint32_t(codeLengthLengths[s]), 3);
  if (ops.empty()) {
    for (int l : literalLengths) ops.push_back({l});
    for (int l : distanceLengths) ops.push_back({l});
  }
  PrefixCode lengthCode(codeLengthLengths);
  for (const LengthOp& op : ops) {
    lengthCode.Put(w, op.symbol);
    if (op.symbol == 16) w.Put(op.extra, 2);
    if (op.symbol == 17) w.Put(op.extra, 3);
    if (op.symbol == 18) w.Put(op.extra, 7);
  }
}

// A block's symbols in a code: literals and end, or a length symbol with its
// extra bits followed by a distance symbol with its extra bits.
struct Coded {
  const PrefixCode& literals;
  const PrefixCode& distances;
  BitWriter& w;
  void Literal(int symbol) { literals.Put(w, symbol); }
  void Match(int lengthSymbol, uint32_t lengthExtra, int lengthBits, int distanceSymbol, uint32_t distanceExtra,
             int distanceBits) {
    literals.Put(w, lengthSymbol);
    w.Put(lengthExtra, lengthBits);
    distances.Put(w, distanceSymbol);
    w.Put(distanceExtra, distanceBits);
  }
};

// Literal/length lengths for 286 symbols that are complete: 0-255 and 256-285
// split so that the code is full (256 x 9 bits = 1/2, 30 others fill the rest).
std::vector<int> FullLiteralLengths() {
  std::vector<int> l(286, 9);
  // 256 codes of 9 bits take half the space; the other 30 take the other half:
  // 2 of 5 bits (1/16 each), 28 of 6 bits... 2/32 + 28/64 = 1/16 + 7/16 = 1/2.
  for (int s = 256; s < 258; ++s) l[s] = 5;
  for (int s = 258; s < 286; ++s) l[s] = 6;
  return l;
}

// Distance lengths for all 30 symbols that are complete: 28 x 1/32 + 2 x 1/16.
std::vector<int> FullDistanceLengths() {
  std::vector<int> l(30, 5);
  l[0] = l[1] = 4;
  return l;
}

// A block with the full literal code and a distance code of the given lengths,
// whose body is written by the caller; ends with end-of-block unless told not to.
// The code lengths go out through the code-length code of codeLengthLengths,
// with ops in place of the plain lengths where given.
std::string DynamicBlock(const std::vector<int>& distanceLengths, const std::function<void(Coded&)>& body,
                         const std::vector<int>& literalLengths = FullLiteralLengths(), bool withEnd = true,
                         const std::vector<int>& codeLengthLengths = PlainCodeLengthLengths(),
                         std::vector<LengthOp> ops = {}) {
  BitWriter w;
  PutDynamicHeader(w, true, literalLengths, distanceLengths, codeLengthLengths, std::move(ops));
  PrefixCode literals(literalLengths), distances(distanceLengths);
  Coded c{literals, distances, w};
  body(c);
  if (withEnd) c.Literal(256);
  return w.Done();
}

// Run length 258 (symbol 285) from distance 1 (symbol 0), count times: many
// bytes from few bits, so that a file of them holds a block.
void Runs(Coded& c, int count) {
  for (int i = 0; i < count; ++i) c.Match(285, 0, 0, 0, 0, 0);
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(random());
  return s;
}

// Blocks stored as they are, none the last, of data.
std::string StoredBlocks(const std::string& data) {
  std::string s;
  for (size_t at = 0; at < data.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, data.size() - at);
    s += '\0';
    s += char(n);
    s += char(n >> 8);
    s += char(~n);
    s += char(~n >> 8);
    s += data.substr(at, n);
  }
  return s;
}

class DeflateStreamTest : public StubTest {
 protected:
  // Runs the stream as the block of a file of size bytes; expected: the bytes
  // zlib gives, or nothing when it must be refused.
  void Check(const std::string& what, const std::string& stream, size_t size,
             const std::optional<std::string>& expected, const std::string& intended = "") {
    SCOPED_TRACE(what);
    const std::optional<std::string> zlib = ZlibInflates(stream, size);
    ASSERT_EQ(zlib.has_value(), expected.has_value()) << "zlib's verdict is the reference";
    if (expected) ASSERT_TRUE(*zlib == *expected) << "zlib gives the expected bytes";
    fake::Reset();
    std::string seen;
    bool launched = false;
    fake::Sys().onLaunch = [&] {
      launched = true;
      if (const fake::Node* f = fake::Find(kWork + "f")) seen = f->data;
    };
    const std::string& sumOf = expected ? *expected : intended;
    RunWith(OneBlockFile("f", stream, size, sumOf));
    if (expected) {
      EXPECT_TRUE(fake::Sys().boxes.empty());
      EXPECT_TRUE(launched);
      EXPECT_TRUE(seen == *expected) << "the file as zlib decodes it";
    } else {
      ASSERT_EQ(fake::Sys().boxes.size(), 1u);
      EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 193));
      EXPECT_FALSE(launched);
      EXPECT_TRUE(WriteSizes("f").empty()) << "refused before any byte of the file was written";
    }
    EXPECT_TRUE(LeftInTemp().empty());
  }
};

TEST_F(DeflateStreamTest, EveryWayZlibCompressesDecodesToTheSameBytes) {
  const std::string mixed = Mixed(200000, 1);
  struct Case {
    const char* what;
    std::string data;
    int level, strategy, windowBits, memLevel;
  };
  const std::vector<Case> cases = {
      {"level 1", mixed, 1, Z_DEFAULT_STRATEGY, 15, 9},
      {"level 6", mixed, 6, Z_DEFAULT_STRATEGY, 15, 8},
      {"level 9", mixed, 9, Z_DEFAULT_STRATEGY, 15, 9},
      {"filtered", mixed, 9, Z_FILTERED, 15, 9},
      {"Huffman codes only", Mixed(100000, 2) + Repeat('\0', 200000), 9, Z_HUFFMAN_ONLY, 15, 9},
      {"runs only", mixed, 9, Z_RLE, 15, 9},
      {"the fixed code only", mixed, 9, Z_FIXED, 15, 9},
      {"a small window and little memory: many small blocks", mixed, 9, Z_DEFAULT_STRATEGY, 9, 1},
      {"a whole chunk", Mixed(kChunk, 3), 9, Z_DEFAULT_STRATEGY, 15, 9},
      {"stored blocks between coded ones, over many file pieces",
       Mixed(150000, 5) + Noise(100000, 9) + Mixed(150000, 6), 1, Z_DEFAULT_STRATEGY, 15, 9},
      {"a packed block over several file pieces", [] {
         std::string s;
         std::mt19937 r(7);
         for (size_t i = 0; i < kChunk; ++i) s += char('a' + r() % 16);
         return s;
       }(), 9, Z_DEFAULT_STRATEGY, 15, 9},
      {"one run", Repeat('\0', 1000), 9, Z_DEFAULT_STRATEGY, 15, 9},
  };
  for (const Case& c : cases) {
    std::string stream = Deflated(c.data, c.level, c.strategy, c.windowBits, c.memLevel);
    if (stream.size() + 4 >= c.data.size()) {  // a file deflate does not shrink is stored as it is
      ADD_FAILURE() << c.what << ": the case needs data that compresses";
      continue;
    }
    Check(c.what, stream, c.data.size(), c.data);
  }
}

TEST_F(DeflateStreamTest, RareButSoundCodesDecode) {
  // A single distance code of one bit, the other half unused: deflate allows it.
  const std::string oneDistance = DynamicBlock({1}, [](Coded& c) {
    c.Literal('a');
    Runs(c, 40);
  });
  // No distance code at all, only literals (a block of literals, then runs in a second block).
  BitWriter w;
  {
    PutDynamicHeader(w, false, FullLiteralLengths(), {0}, PlainCodeLengthLengths());
    PrefixCode literals(FullLiteralLengths()), none(std::vector<int>{0});
    for (char ch : std::string("literals only")) literals.Put(w, uint8_t(ch));
    literals.Put(w, 256);
    PutDynamicHeader(w, true, FullLiteralLengths(), {1}, PlainCodeLengthLengths());
    PrefixCode distances(std::vector<int>{1});
    Coded c{literals, distances, w};
    Runs(c, 40);
    c.Literal(256);
  }
  const std::string noDistances = w.Done();
  // The farthest distance, 32768, with the longest match, and lengths with extra bits.
  const std::string farthest = DynamicBlock(FullDistanceLengths(), [](Coded& c) {
    for (int i = 0; i < 32768; ++i) c.Literal(i % 251);
    c.Match(285, 0, 0, 29, 8191, 13);  // 258 bytes from 32768 back
    c.Match(265, 1, 1, 4, 1, 1);       // length 12 from distance 6
    c.Match(284, 30, 5, 3, 0, 0);      // length 257 from distance 4
    Runs(c, 200);
  });
  std::string far;
  for (int i = 0; i < 32768; ++i) far += char(i % 251);
  far += far.substr(0, 258);
  far += far.substr(far.size() - 6, 6) + far.substr(far.size() - 6, 6);
  for (int i = 0; i < 257; ++i) far += far[far.size() - 4];
  far += Repeat(far.back(), 258 * 200);

  // Stored blocks up to a whole chunk with what a run of coded bytes leaves.
  const std::string noise = Noise(kChunk - 1 - 258 * 1000, 10);
  const std::string storedChunk = StoredBlocks(noise) + DynamicBlock({1}, [](Coded& c) {
    c.Literal('z');
    Runs(c, 1000);
  });

  // The longest match, from 8 back, 260 bytes before the end of a whole
  // chunk, with enough of the stream after it (empty stored blocks) that the
  // quick loop could take it: its copy in steps of 8 must not reach past the
  // chunk, and so past the copy buffer.
  static_assert((kChunk - 1 - 260) % 258 == 29, "the runs and one match of 29 bring the match to its place");
  const std::string lateMatch = [] {
    BitWriter w;
    PutDynamicHeader(w, false, FullLiteralLengths(), FullDistanceLengths(), PlainCodeLengthLengths());
    PrefixCode literals(FullLiteralLengths()), distances(FullDistanceLengths());
    Coded c{literals, distances, w};
    c.Literal('a');
    Runs(c, int((kChunk - 1 - 260) / 258));
    c.Match(271, 2, 2, 0, 0, 0);  // length 29 from distance 1
    c.Match(285, 0, 0, 5, 1, 1);  // length 258 from distance 8
    c.Literal('a');
    c.Literal('a');
    c.Literal(256);
    for (int i = 0; i < 6; ++i) {
      w.Put(i == 5, 1);
      w.Put(0, 2);
      w.Align();
      w.Put(0, 16);
      w.Put(0xFFFF, 16);
    }
    return w.Done();
  }();

  struct Case {
    const char* what;
    std::string stream;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"a single distance code of one bit", oneDistance, "a" + Repeat('a', 40 * 258)},
      {"a block with no distance code", noDistances, "literals only" + Repeat('y', 40 * 258)},
      {"the farthest distance and the longest match", farthest, far},
      {"a whole chunk, stored blocks and then a run", storedChunk, noise + Repeat('z', 1 + 258 * 1000)},
      {"the longest match 260 bytes before a whole chunk's end", lateMatch, Repeat('a', kChunk)},
  };
  for (const Case& c : cases) Check(c.what, c.stream, c.data.size(), c.data);
}

TEST_F(DeflateStreamTest, DamagedStreamsAreRefusedAsZlibRefusesThem) {
  const std::string data = Repeat('a', 1 + 40 * 258);
  auto runsOf = [](Coded& c) {
    c.Literal('a');
    Runs(c, 40);
  };
  const std::string sound = DynamicBlock({1}, runsOf);
  std::vector<int> overfull = FullLiteralLengths();
  overfull[0] = 8;
  std::vector<int> gappy = FullLiteralLengths();
  gappy[0] = 10;
  std::vector<int> noEnd = FullLiteralLengths();
  noEnd[256] = 0;
  noEnd[257] = 4;  // takes the end's share, so the code stays full
  std::vector<int> tooMany = FullLiteralLengths();
  tooMany.resize(287, 0);  // 287 literal/length codes; deflate has 286
  std::vector<int> tooManyDistances = FullDistanceLengths();
  tooManyDistances.resize(31, 0);  // 31 distance codes; deflate has 30
  // Incomplete codes whose longest code has two bits: three of its four codes used.
  std::vector<int> gappyShort(286, 0);
  gappyShort['a'] = gappyShort[256] = gappyShort[285] = 2;
  auto header = [&runsOf](std::vector<int> codeLengths, std::vector<LengthOp> ops = {}) {
    return DynamicBlock({1}, runsOf, FullLiteralLengths(), true, codeLengths, std::move(ops));
  };
  std::vector<int> overfullLengths = PlainCodeLengthLengths();
  overfullLengths[18] = 4;
  std::vector<int> gappyLengths = PlainCodeLengthLengths();
  gappyLengths[0] = 5;
  // The fixed code: symbol 286, or distance 30, which it has but deflate never means.
  auto fixed = [](int symbol, int distance) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    PrefixCode literals(FixedLiteralLengths()), distances(std::vector<int>(30 + 2, 5));
    literals.Put(w, 'a');
    literals.Put(w, 'b');
    for (int i = 0; i < 40; ++i) {
      literals.Put(w, symbol);
      if (symbol == 285) distances.Put(w, distance);
    }
    literals.Put(w, 256);
    return w.Done();
  };
  std::string typeThree;
  {
    BitWriter w;
    w.Put(1, 1);
    w.Put(3, 2);
    w.Put(0, 32);
    typeThree = w.Done() + std::string(40, '\0');
  }
  std::string storedMismatch;
  {
    BitWriter w;
    w.Put(0, 1);
    w.Put(0, 2);
    w.Put(0, 5);
    w.Put(3, 16);
    w.Put(0xFFFF ^ 4, 16);  // the complement of 4, not of 3
    storedMismatch = w.Done() + "abc" + sound;
  }
  std::string lengthsPastTheEnd;
  {
    std::vector<LengthOp> ops;
    for (int l : FullLiteralLengths()) ops.push_back({l});
    ops.push_back({18, 0});  // 11 zeros where one distance length is left
    lengthsPastTheEnd = header(PlainCodeLengthLengths(), ops);
  }
  std::string repeatFirst;
  {
    std::vector<LengthOp> ops = {{16, 0}};
    for (size_t i = 3; i < FullLiteralLengths().size(); ++i) ops.push_back({9});
    ops.push_back({1});
    repeatFirst = header(PlainCodeLengthLengths(), ops);
  }
  // Distance 2 with one byte written: in a file that ends with that match, and
  // with many codes still to come.
  auto tooFarBack = [](int literalsAfter, int runsAfter) {
    return DynamicBlock(FullDistanceLengths(), [=](Coded& c) {
      c.Literal('a');
      c.Match(285, 0, 0, 1, 0, 0);
      for (int i = 0; i < literalsAfter; ++i) c.Literal('b');
      Runs(c, runsAfter);
    });
  };
  std::string withTrailing = sound + std::string(1, '\0');

  struct Case {
    const char* what;
    std::string stream;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"block type 3", typeThree, data.size()},
      {"a stored block's length and complement disagree", storedMismatch, data.size() + 3},
      {"more literal/length codes than deflate has",
       [&] {
         BitWriter w;
         PutDynamicHeader(w, true, tooMany, {1}, PlainCodeLengthLengths());
         return w.Done() + std::string(60, '\0');
       }(),
       data.size()},
      {"more distance codes than deflate has", DynamicBlock(tooManyDistances, runsOf), data.size()},
      {"an over-full code-length code", header(overfullLengths), data.size()},
      {"a code-length code with gaps", header(gappyLengths), data.size()},
      {"an over-full literal/length code", DynamicBlock({1}, runsOf, overfull), data.size()},
      {"a literal/length code with gaps", DynamicBlock({1}, runsOf, gappy), data.size()},
      {"a literal/length code of two-bit codes with a gap", DynamicBlock({1}, runsOf, gappyShort), data.size()},
      {"a distance code of two-bit codes with a gap", DynamicBlock({2, 2, 2}, runsOf), data.size()},
      {"no end-of-block code", DynamicBlock({1}, runsOf, noEnd, false), data.size()},
      {"a repeat before any length", repeatFirst, data.size()},
      {"code lengths running past the codes", lengthsPastTheEnd, data.size()},
      {"a distance before the start of the chunk, near the chunk's end", tooFarBack(0, 0), 1 + 258},
      {"a distance before the start of the chunk, far from it", tooFarBack(2000, 40), 2001 + 41 * 258},
      {"literal/length symbol 286 of the fixed code", fixed(286, 0), 2 + 40 * 258},
      {"distance symbol 30 of the fixed code", fixed(285, 30), 2 + 40 * 258},
      {"the unused half of a one-bit distance code",
       DynamicBlock({0, 1}, [](Coded& c) {
         c.Literal('a');
         BitWriter& w = c.w;
         for (int i = 0; i < 40; ++i) {
           c.literals.Put(w, 285);
           w.PutCode(1, 1);  // distance symbol 1 has the code 0; 1 is no code
         }
       }),
       data.size()},
      {"a byte after the stream's end", withTrailing, data.size()},
      {"one byte more than declared", sound, data.size() - 1},
      {"one byte fewer than declared", sound, data.size() + 1},
  };
  for (const Case& c : cases) Check(c.what, c.stream, c.size, std::nullopt, data);
  Check("the sound stream they are made from", sound, data.size(), data);
  // A byte after the end, with the last code ending at each bit of its byte in
  // turn (a run takes 7 bits), and so also where the stream ends on a whole byte.
  for (int runs = 40; runs < 48; ++runs) {
    const std::string stream = DynamicBlock({1}, [runs](Coded& c) {
      c.Literal('a');
      Runs(c, runs);
    });
    const std::string file = Repeat('a', 1 + size_t(runs) * 258);
    Check(std::to_string(runs) + " runs", stream, file.size(), file);
    Check(std::to_string(runs) + " runs and a byte after the end", stream + '\0', file.size(), std::nullopt, file);
  }
}

TEST_F(DeflateStreamTest, AStreamCutAtEveryLengthIsRefused) {
  const std::string data = Mixed(20000, 8);
  const std::string stream = Deflated(data, 9, Z_DEFAULT_STRATEGY);
  ASSERT_LT(stream.size() + 4, data.size());
  Check("whole", stream, data.size(), data);
  for (size_t cut = 0; cut < stream.size(); ++cut)
    Check("cut to " + std::to_string(cut) + " bytes", stream.substr(0, cut), data.size(), std::nullopt, data);
}

}  // namespace
