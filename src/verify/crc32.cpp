#include "verify/crc32.h"

#include <algorithm>
#include <array>

#include "verify/checksum.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <wmmintrin.h>
#define BRINDLEX_CRC_FOLDING 1
#endif

namespace brindlex {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;  // 0x04C11DB7 bit-reversed

// Slicing by eight: table[k][b] is the CRC of byte b followed by k zero
// bytes, so eight bytes are folded in with eight look-ups. The 8 KiB are
// computed when first needed rather than stored in every copy of the
// applier.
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

// Filled on the first call, also when that comes while the statics of
// other files are being made.
const Tables& crc_tables() {
  static const Tables tables;
  return tables;
}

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

// The register over data, eight bytes at a time (no inversion before or after).
uint32_t table_update(uint32_t c, const uint8_t* data, size_t n) {
  const auto& kTables = crc_tables().t;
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
  return c;
}

#if BRINDLEX_CRC_FOLDING
// Folding with carry-less multiplication, sixty-four bytes a step. The
// message read so far is a polynomial M (its first bit the highest term) and
// its CRC that of M·x^32 mod P; so any 128-bit value congruent to M mod P
// has M's CRC. Four such values are kept for the message's last four
// 16-byte blocks: each step moves them 512 bits on (A·x^512 mod P, in two
// halves of 64 bits each times a constant of 32 bits) and adds the next
// four blocks; at the end they are folded into one, whose 16 bytes the
// tables finish. The register's bits are reflected (bit 0 the highest term),
// and so is a carry-less product of reflected operands, one place short:
// hence the constants x^(n-1).

// x^n mod P, P = x^32 + 0x04C11DB7, as a 64-bit reflected value (the term
// of degree d at bit 63 - d).
constexpr uint64_t power_mod(unsigned n) {
  uint32_t r = 1;  // x^0, unreflected
  for (unsigned i = 0; i < n; ++i) r = (r << 1) ^ ((r & 0x80000000u) ? 0x04C11DB7u : 0);
  uint64_t reflected = 0;
  for (unsigned d = 0; d < 32; ++d)
    if (r & (uint32_t{1} << d)) reflected |= uint64_t{1} << (63 - d);
  return reflected;
}

// The constants that move a 128-bit value n bits on: its first half (the
// higher terms) times x^(n+64-1), its second times x^(n-1).
constexpr uint64_t kFold512[2] = {power_mod(512 + 64 - 1), power_mod(512 - 1)};
constexpr uint64_t kFold128[2] = {power_mod(128 + 64 - 1), power_mod(128 - 1)};

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i a, __m128i k, __m128i next) {
  const __m128i high = _mm_clmulepi64_si128(a, k, 0x00);  // a's first half, k's first
  const __m128i low = _mm_clmulepi64_si128(a, k, 0x11);   // a's second half, k's second
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register over data, n >= 64.
__attribute__((target("pclmul,sse2"))) uint32_t folding_update(uint32_t c, const uint8_t* data,
                                                                size_t n) {
  const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kFold512[1]),
                                       static_cast<long long>(kFold512[0]));
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128[1]),
                                       static_cast<long long>(kFold128[0]));
  // The register goes into the message's first four bytes.
  __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x1 = load(data + 16);
  __m128i x2 = load(data + 32);
  __m128i x3 = load(data + 48);
  data += 64;
  n -= 64;
  for (; n >= 64; data += 64, n -= 64) {
    x0 = fold(x0, by512, load(data));
    x1 = fold(x1, by512, load(data + 16));
    x2 = fold(x2, by512, load(data + 32));
    x3 = fold(x3, by512, load(data + 48));
  }
  __m128i x = fold(fold(fold(x0, by128, x1), by128, x2), by128, x3);
  for (; n >= 16; data += 16, n -= 16) x = fold(x, by128, load(data));
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  return table_update(table_update(0, rest, sizeof rest), data, n);
}

bool has_folding() {
  static const bool has = [] {
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) && (d & bit_SSE2);
  }();
  return has;
}
#endif

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t n) {
#if BRINDLEX_CRC_FOLDING
  if (n >= 64 && has_folding()) return ~folding_update(~crc, data, n);
#endif
  return ~table_update(~crc, data, n);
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
