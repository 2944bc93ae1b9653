#include "apply/compact_predict.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlex {
namespace {

// A set of byte values.
struct ByteSet {
  uint64_t bits[4] = {};
  constexpr ByteSet(std::initializer_list<uint8_t> bytes) {
    for (uint8_t v : bytes) bits[v >> 6] |= uint64_t{1} << (v & 63);
  }
  constexpr bool has(uint8_t v) const { return (bits[v >> 6] >> (v & 63)) & 1; }
};

// Opcodes with a modrm byte and no immediate behind the displacement: for
// them a modrm of mod 00, rm 101 makes the displacement RIP-relative, from
// the end of its own four bytes. One-byte opcodes (arithmetic, movsxd,
// test, xchg, mov, lea, the FF group), then those after 0F (SSE moves and
// arithmetic, imul, movzx, movsx).
constexpr ByteSet kRipOne{0x01, 0x03, 0x09, 0x0B, 0x11, 0x13, 0x19, 0x1B, 0x21, 0x23, 0x29,
                          0x2B, 0x31, 0x33, 0x39, 0x3B, 0x63, 0x85, 0x87, 0x89, 0x8B, 0x8D, 0xFF};
constexpr ByteSet kRipTwo{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x28, 0x29, 0x2A,
                          0x2C, 0x2D, 0x2E, 0x2F, 0x51, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
                          0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x6E, 0x6F, 0x7E, 0x7F, 0xAF,
                          0xB6, 0xB7, 0xBE, 0xBF, 0xD4, 0xD6, 0xEF, 0xFB, 0xFE};


// A little-endian number of sizeof(T) bytes.
template <typename T>
T load(const uint8_t* p) {
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (size_t i = sizeof v; i-- > 0;) v = static_cast<T>(v << 8 | p[i]);
  }
  return v;
}


// Stores v as sizeof(T) little-endian bytes.
template <typename T>
void store(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

}  // namespace

void AddressMap::append(std::vector<MovedPiece>& pieces, MovedPiece piece) {
  if (piece.length == 0) return;
  if (!pieces.empty()) {
    MovedPiece& last = pieces.back();
    if (uint64_t{last.old_pos} + last.length == piece.old_pos &&
        uint64_t{last.new_pos} + last.length == piece.new_pos) {
      last.length += piece.length;
      return;
    }
  }
  pieces.push_back(piece);
}

AddressMap::AddressMap(std::vector<MovedPiece> pieces) {
  // Pieces that continue each other came as one (append), and two pieces
  // at the same shift cannot otherwise touch or overlap: the new image is
  // written once, in order. So each old position goes where the first
  // piece in this order that holds it puts it. In place, so that the map
  // takes no more than the pieces did.
  std::sort(pieces.begin(), pieces.end(), [](const MovedPiece& a, const MovedPiece& b) {
    if (a.old_pos != b.old_pos) return a.old_pos < b.old_pos;
    if (a.length != b.length) return a.length > b.length;
    return a.new_pos < b.new_pos;
  });
  size_t kept = 0;
  uint64_t covered = 0;
  for (const MovedPiece& p : pieces) {
    const uint64_t end = uint64_t{p.old_pos} + p.length;
    const uint64_t from = std::max<uint64_t>(p.old_pos, covered);
    if (from < end)
      pieces[kept++] = {static_cast<uint32_t>(from), static_cast<uint32_t>(p.new_pos + (from - p.old_pos)),
                        static_cast<uint32_t>(end - from)};
    covered = std::max(covered, end);
  }
  pieces.resize(kept);
  ranges_ = std::move(pieces);
  if (ranges_.empty()) return;
  const MovedPiece& last = ranges_.back();
  const uint64_t end = uint64_t{last.old_pos} + last.length;
  shift_ = std::max(8, static_cast<int>(std::bit_width(end)) - 16);
  first_.resize(static_cast<size_t>((end >> shift_) + 2));
  size_t r = 0;
  for (size_t b = 0; b < first_.size(); ++b) {
    // The first range that ends after the bucket's first position.
    while (r < ranges_.size() && uint64_t{ranges_[r].old_pos} + ranges_[r].length <= uint64_t{b} << shift_) ++r;
    first_[b] = static_cast<uint32_t>(r);
  }
}

size_t AddressMap::first_ending_after(uint64_t t, size_t from, size_t to) const {
  const auto begin = ranges_.begin();
  return static_cast<size_t>(
      std::partition_point(begin + static_cast<ptrdiff_t>(from), begin + static_cast<ptrdiff_t>(to),
                           [t](const MovedPiece& p) { return uint64_t{p.old_pos} + p.length <= t; }) -
      begin);
}

namespace {

// Buckets over the values key(range) to key(range) + length of ascending
// disjoint ranges: at most 2^kBucketBits of them.
constexpr unsigned kBucketBits = 10;

template <uint64_t LoadedRange::*key>
Layout::Buckets buckets_of(const std::vector<LoadedRange>& ranges) {
  Layout::Buckets b;
  b.low = ranges.front().*key;
  b.span = ranges.back().*key + ranges.back().length - b.low;
  const unsigned width = static_cast<unsigned>(std::bit_width(b.span - 1));
  b.shift = width > kBucketBits ? width - kBucketBits : 0;
  b.first.resize(static_cast<size_t>(((b.span - 1) >> b.shift) + 1));
  size_t r = 0;
  for (size_t i = 0; i < b.first.size(); ++i) {
    const uint64_t from = b.low + (uint64_t{i} << b.shift);
    while (r + 1 < ranges.size() && ranges[r].*key + ranges[r].length <= from) ++r;
    b.first[i] = static_cast<uint8_t>(r);
  }
  return b;
}

}  // namespace

Layout::Layout(std::vector<LoadedRange> ranges) : loaded_(std::move(ranges)) {
  if (loaded_.empty()) return;
  static_assert(kMaxLoadedRanges <= 256, "a bucket names its range in one byte");
  lowest_ = loaded_.front().address;
  highest_ = loaded_.back().address + loaded_.back().length;
  by_address_ = buckets_of<&LoadedRange::address>(loaded_);
  by_offset_ = buckets_of<&LoadedRange::file_offset>(loaded_);
}

namespace {

// Whether the bytes before old position q (q >= 3) end an opcode whose
// rel32 the kinds predict.
inline bool ends_opcode(const uint8_t* o, uint64_t q, uint64_t kinds) {
  const uint8_t a = o[q - 1];
  const uint8_t b = o[q - 2];
  if ((kinds & kPredictBranch) && (a == 0xE8 || a == 0xE9 || (b == 0x0F && (a & 0xF0) == 0x80)))
    return true;
  return (kinds & kPredictRip) && (a & 0xC7) == 0x05 && (o[q - 3] == 0x0F ? kRipTwo.has(b) : kRipOne.has(b));
}

// Sixteen positions at once: bit t of at(p) is set where the bytes before
// p + t may end an opcode that the kinds predict; a few more than
// ends_opcode takes (modrm bytes behind 81, 83 or 8F), none fewer. With
// the compilers' vector types, a few instructions.
class Candidates {
 public:
  using Bytes16 = uint8_t __attribute__((vector_size(16)));

  explicit Candidates(uint64_t kinds)
      : branch_(kinds & kPredictBranch ? Bytes16{} - 1 : Bytes16{}),
        rip_(kinds & kPredictRip ? Bytes16{} - 1 : Bytes16{}) {}

  // p - 3 to p + 15 must be readable.
  uint32_t at(const uint8_t* p) const {
    Bytes16 a, b, c;  // the bytes one, two and three before each position
    std::memcpy(&a, p - 1, 16);
    std::memcpy(&b, p - 2, 16);
    std::memcpy(&c, p - 3, 16);
    const Bytes16 branch = (((a & 0xF0) == 0x80) & (b == 0x0F)) | ((a & 0xFE) == 0xE8);
    // kRipOne: 01 to 3B with bit 0 set and bit 2 clear, 85 to 8D odd, 63
    // and FF; behind 0F, any (kRipTwo is for the exact check).
    const Bytes16 one = ((b & 0xC5) == 0x01) | ((b & 0xF1) == 0x81) | (b == 0x63) | (b == 0xFF);
    const Bytes16 rip = ((a & 0xC7) == 0x05) & (one | (c == 0x0F));
    return top_bits((branch & branch_) | (rip & rip_));
  }

 private:
  // The top bit of byte t to bit t.
  static uint32_t top_bits(Bytes16 m) {
#if defined(__SSE2__)
    __m128i v;
    std::memcpy(&v, &m, 16);
    return static_cast<uint32_t>(_mm_movemask_epi8(v));
#else
    uint64_t h[2];
    std::memcpy(h, &m, 16);
    const auto gather = [](uint64_t x) {
      return static_cast<uint32_t>((((x >> 7) & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56);
    };
    return gather(h[0]) | gather(h[1]) << 8;
#endif
  }

  Bytes16 branch_;
  Bytes16 rip_;
};

}  // namespace

bool AddPredictor::absolute(uint64_t j) {
  const uint64_t q = old_pos_ + j;
  const uint64_t v = load<uint64_t>(old_.data() + q);
  uint64_t t;   // the target's old file offset
  uint64_t to;  // and its new one
  uint64_t at;  // its new address
  if (!rule_.old_layout.offset_of(v, t) || t >= old_.size()) return false;
  uint64_t predicted = v;
  if (map_.place(t, to) && rule_.new_layout.address_of(to, at)) predicted = at;
  store(value_, predicted);
  value_end_ = j + 8;
  return true;
}

bool AddPredictor::relative(uint64_t j) {
  const uint64_t q = old_pos_ + j;
  const uint32_t x = load<uint32_t>(old_.data() + q);
  uint32_t predicted = x;
  // The address the displacement counts from, in the old image and the new.
  const auto in = [](const Layout& layout, LoadedRange& range, uint64_t offset, uint64_t& address) {
    if (offset - range.file_offset >= range.length && !layout.range_at(offset, range)) return false;
    address = range.address + (offset - range.file_offset);
    return true;
  };
  uint64_t from;
  uint64_t new_from;
  uint64_t t;
  uint64_t to;
  uint64_t at;
  if (in(rule_.old_layout, old_range_, q + 4, from) &&
      rule_.old_layout.offset_of(from + static_cast<uint64_t>(int64_t{static_cast<int32_t>(x)}), t) &&
      t < old_.size() && map_.place(t, to) && rule_.new_layout.address_of(to, at) &&
      in(rule_.new_layout, new_range_, new_pos_ + j + 4, new_from))
    predicted = static_cast<uint32_t>(at - new_from);
  store(value_, predicted);
  value_end_ = j + 4;
  return true;
}

bool AddPredictor::displacement(uint64_t j) {
  const uint64_t q = old_pos_ + j;
  if ((rule_.kinds & kPredictAbsolute) && !rule_.old_layout.empty() && q % 8 == 0 && n_ - j >= 8 &&
      absolute(j))
    return true;
  if (n_ - j < 4) return false;
  // The opcode's bytes; before the image's first byte they read 0.
  const uint8_t* o = old_.data();
  if (q >= 3) {
    if (!ends_opcode(o, q, rule_.kinds)) return false;
  } else {
    const uint8_t before[3] = {0, q >= 2 ? o[q - 2] : uint8_t{0}, q >= 1 ? o[q - 1] : uint8_t{0}};
    if (!ends_opcode(before, 3, rule_.kinds)) return false;
  }
  return relative(j);
}

size_t AddPredictor::take(uint8_t* base, size_t at, size_t k) {
  value_from_ = at_ + at;
  const size_t length = static_cast<size_t>(value_end_ - value_from_);
  if (length <= k - at) {
    // Whole: a copy of a fixed size.
    if (length == 8) std::memcpy(base + at, value_, 8);
    else std::memcpy(base + at, value_, 4);
  } else {
    std::memcpy(base + at, value_, k - at);  // the rest goes out with the next piece
  }
  return at + length;
}

void AddPredictor::next(uint8_t* base, size_t k) {
  const uint8_t* all = old_.data();
  const uint64_t first = old_pos_ + at_;  // the old position of base[0]
  std::memcpy(base, all + first, k);
  size_t i = 0;
  // The rest of a displacement that the last piece began.
  for (; i < k && at_ + i < value_end_; ++i) base[i] = value_[at_ + i - value_from_];
  const uint64_t kinds = rule_.kinds;
  const bool absolute = (kinds & kPredictAbsolute) && !rule_.old_layout.empty();
  // Position by position before old position 8 (the blocks below read
  // three bytes before their first position).
  for (; i < k && first + i < 8;) i = displacement(at_ + i) ? take(base, i, k) : i + 1;
  // Then 32 positions at a time, in blocks at 8-aligned old positions, as
  // long as what the block and a displacement found in it read lies in the
  // old image (a block may begin before the piece and end after it: its
  // reads lie in the image, and only the piece's positions are taken).
  // Only a position behind the bytes of an opcode (candidates), or an
  // 8-aligned one whose eight bytes may be an old address, can begin a
  // displacement: the rest stays the old bytes. free is the first position
  // that no displacement found so far holds.
  size_t free = i;
  // The block's first old position (8 at the least: with the piece done
  // before it, none).
  uint64_t q = std::max<uint64_t>((first + free) & ~uint64_t{7}, 8);
  if constexpr (std::endian::native == std::endian::little) {
    const Candidates candidates(kinds);
    const auto address = [&](uint64_t at) { return absolute && rule_.old_layout.may_hold(load<uint64_t>(all + at)); };
    for (; q < first + k && old_.size() - q >= 40; q += 32) {
      const uint32_t marks = candidates.at(all + q) | candidates.at(all + q + 16) << 16;
      const uint32_t addresses = uint32_t{address(q)} | uint32_t{address(q + 8)} << 8 |
                                 uint32_t{address(q + 16)} << 16 | uint32_t{address(q + 24)} << 24;
      for (uint32_t left = marks | addresses; left != 0; left &= left - 1) {
        const unsigned t = static_cast<unsigned>(std::countr_zero(left));
        if (q + t < first + free) continue;
        if (q + t >= first + k) break;
        const size_t at = static_cast<size_t>(q + t - first);
        const uint64_t j = at_ + at;
        if ((addresses >> t & 1) && n_ - j >= 8 && this->absolute(j)) {
          free = take(base, at, k);
        } else if ((marks >> t & 1) && n_ - j >= 4 && ends_opcode(all, q + t, kinds) && relative(j)) {
          free = take(base, at, k);
        }
      }
    }
  }
  // The rest (near the image's end) position by position.
  for (i = static_cast<size_t>(std::max<uint64_t>(free, q > first ? q - first : 0)); i < k;)
    i = displacement(at_ + i) ? take(base, i, k) : i + 1;
  at_ += k;
}

}  // namespace brindlex
