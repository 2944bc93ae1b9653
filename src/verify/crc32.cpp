#include "verify/crc32.h"

#include <algorithm>
#include <array>

#include "verify/checksum.h"

namespace brindlex {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;  // 0x04C11DB7 bit-reversed

// Slicing by eight: table[k][b] is the CRC of byte b followed by k zero
// bytes, so eight bytes are folded in with eight look-ups. The 8 KiB are
// computed at start-up rather than stored in every copy of the applier.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t;

  Tables() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
      t[0][b] = c;
    }
    for (size_t k = 1; k < 8; ++k)
      for (size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
};

const Tables tables;

// A 32 x 32 matrix over GF(2), one column per bit: how a CRC register is
// changed by a run of zero bits.
using Matrix = std::array<uint32_t, 32>;

uint32_t times(const Matrix& m, uint32_t v) {
  uint32_t sum = 0;
  for (size_t i = 0; v != 0; ++i, v >>= 1)
    if (v & 1) sum ^= m[i];
  return sum;
}

Matrix squared(const Matrix& m) {
  Matrix s;
  for (size_t i = 0; i < 32; ++i) s[i] = times(m, m[i]);
  return s;
}

// Feeds the bytes of [from, to) that lie outside the gap.
void feed_outside_gap(NewReleaseCrc& c, const uint8_t* data, uint64_t from, uint64_t to) {
  const auto piece = [&](uint64_t begin, uint64_t end) {
    if (begin < end) c.crc = crc32_update(c.crc, data + (begin - from), static_cast<size_t>(end - begin));
  };
  piece(from, std::min(to, std::max(from, c.gap_begin)));
  piece(std::max(from, c.gap_end), to);
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t n) {
  const auto& kTables = tables.t;
  uint32_t c = ~crc;
  while (n >= 8) {
    const uint32_t lo = c ^ (static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                             (static_cast<uint32_t>(data[2]) << 16) |
                             (static_cast<uint32_t>(data[3]) << 24));
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][data[4]] ^ kTables[2][data[5]] ^ kTables[1][data[6]] ^
        kTables[0][data[7]];
    data += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ kTables[0][(c ^ *data++) & 0xFF];
  return ~c;
}

uint32_t crc32_zeros(uint32_t crc, uint64_t n) {
  if (n == 0) return crc;
  // One zero bit shifts the register right and folds the polynomial in.
  Matrix bit{};
  bit[0] = kPolynomial;
  for (size_t i = 1; i < 32; ++i) bit[i] = uint32_t{1} << (i - 1);
  Matrix step = squared(squared(squared(bit)));  // one zero byte
  uint32_t reg = ~crc;
  for (; n != 0; n >>= 1) {
    if (n & 1) reg = times(step, reg);
    if (n > 1) step = squared(step);
  }
  return ~reg;
}

NewReleaseCrc start_new_release_crc(const PatchEntry& entry) {
  NewReleaseCrc c;
  c.length = entry.new_length;
  if (entry.flags & kFlagCarryStamp) {
    const uint64_t at = ~entry.new_stamp_offset;
    c.gap_begin = std::min<uint64_t>(at, c.length);
    c.gap_end = std::min<uint64_t>(at + kStampSize, c.length);
  }
  return c;
}

void feed_new_release_crc(NewReleaseCrc& c, const uint8_t* data, size_t n) {
  const uint64_t from = c.fed;
  c.fed += n;
  if (from < c.length) feed_outside_gap(c, data, from, std::min(c.fed, c.length));
}

uint32_t finish_new_release_crc(const NewReleaseCrc& c) {
  if (c.fed >= c.length) return c.crc;
  // The zeros of the padding, the gap left out of them too.
  uint32_t crc = c.crc;
  if (c.fed < c.gap_begin) crc = crc32_zeros(crc, c.gap_begin - c.fed);
  const uint64_t after = std::max(c.fed, c.gap_end);
  if (after < c.length) crc = crc32_zeros(crc, c.length - after);
  return crc;
}

}  // namespace brindlex
