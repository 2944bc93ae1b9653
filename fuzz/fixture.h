// The fixed files the fuzz targets patch and the seed maker makes patches
// for: small, deterministic, and shaped like real installations (an
// executable image with an appended block, a data file with a stamp block,
// a text file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/records.h"

namespace brindlex::fuzz {

using Bytes = std::vector<uint8_t>;

// Deterministic bytes (xorshift32).
inline Bytes pseudo_random(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed | 1;
  for (uint8_t& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x >> 11);
  }
  return b;
}

// body followed by its 14-byte trailer.
inline void append_block(Bytes& data, const Bytes& body, uint8_t kind = kTrailerKind) {
  data.insert(data.end(), body.begin(), body.end());
  BlockTrailer t;
  t.kind = kind;
  t.length = static_cast<uint32_t>(body.size() + kTrailerSize);
  uint8_t raw[kTrailerSize];
  write_trailer(t, raw);
  data.insert(data.end(), raw, raw + kTrailerSize);
}

constexpr uint16_t kFixtureBlockId = 0x1234;  // the block an embedded-block entry patches
constexpr uint32_t kExeImageSize = 600;       // A.EXE's image, before its appended blocks

// An image beginning "MZ", then a block with id 0x1234 and a block with id
// 0x5A4D ("MZ") behind it.
inline Bytes fixture_exe() {
  Bytes b = pseudo_random(kExeImageSize, 11);
  b[0] = 'M';
  b[1] = 'Z';
  Bytes first = pseudo_random(180, 12);
  first[0] = kFixtureBlockId & 0xFF;
  first[1] = kFixtureBlockId >> 8;
  append_block(b, first);
  Bytes second = pseudo_random(90, 13);
  second[0] = 'M';
  second[1] = 'Z';
  append_block(b, second);
  return b;
}

// 3000 bytes with a stamp block at offset 1000.
inline Bytes fixture_data() {
  Bytes b = pseudo_random(3000, 21);
  const char stamp[] = "-c%7@ installed for: fuzz user, serial 0042";
  for (size_t i = 0; i + 1 < sizeof stamp; ++i) b[1000 + i] = static_cast<uint8_t>(stamp[i]);
  return b;
}

inline Bytes fixture_text() {
  const std::string t = "release 1\r\nthe old text file of the fixture\r\n";
  return Bytes(t.begin(), t.end());
}

struct FixtureFile {
  std::string name;
  Bytes data;
};

inline std::vector<FixtureFile> fixture_files() {
  return {{"A.EXE", fixture_exe()}, {"B.DAT", fixture_data()}, {"c.txt", fixture_text()}};
}

// The whole-run target's argument sets, chosen by the input's first byte.
// "p.bdf" is the fuzzed patch; "self" runs it as a self-contained patch
// appended to a copy of the applier's file (SELF.EXE).
struct ArgSet {
  bool self;
  std::vector<std::string> args;
};

inline const std::vector<ArgSet>& arg_sets() {
  static const std::vector<ArgSet> sets = {
      {false, {"p.bdf"}},
      {false, {"-is", "p.bdf"}},
      {false, {"-is", "p.bdf", "A.EXE"}},
      {false, {"-is", "-wwork/", "p.bdf"}},
      {false, {"-is", "p.bdf", "NEW.EXE;A.EXE", "B.DAT"}},
      {false, {"-i", "p.bdf", "*.*"}},
      {false, {"-is", "-wwork/", "p.bdf", "A.EXE"}},
      {false, {"p.bdf", "A.EXE", "B.DAT", "c.txt"}},
      {true, {}},
      {true, {"-is", "A.EXE"}},
  };
  return sets;
}

// Entries that would write more than this many new bytes in all are not
// run: the applier writes what a patch declares, and the fuzzer keeps its
// files small.
constexpr uint64_t kNewBytesCap = uint64_t{1} << 20;

}  // namespace brindlex::fuzz
