#include "apply/compact_predict.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>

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

bool AddressMap::place(uint64_t t, uint64_t& to) const {
  const uint64_t b = t >> shift_;
  if (b + 1 >= first_.size()) return false;
  // The last range that begins at t or before, among those that end in
  // t's bucket and the first that ends after it.
  const auto from = ranges_.begin() + first_[b];
  const auto to_end = ranges_.begin() + std::min<size_t>(first_[b + 1] + size_t{1}, ranges_.size());
  auto it = std::upper_bound(from, to_end, t,
                             [](uint64_t v, const MovedPiece& r) { return v < r.old_pos; });
  if (it == from) return false;
  --it;
  if (t - it->old_pos >= it->length) return false;
  to = it->new_pos + (t - it->old_pos);
  return true;
}

Layout::Layout(std::vector<LoadedRange> ranges) : loaded_(std::move(ranges)) {
  if (loaded_.empty()) return;
  lowest_ = loaded_.front().address;
  highest_ = loaded_.back().address + loaded_.back().length;
}

bool Layout::address_of(uint64_t offset, uint64_t& address) const {
  if (loaded_.empty()) {
    address = offset;
    return true;
  }
  auto it = std::upper_bound(loaded_.begin(), loaded_.end(), offset,
                             [](uint64_t v, const LoadedRange& s) { return v < s.file_offset; });
  if (it == loaded_.begin() || offset - (--it)->file_offset >= it->length) return false;
  address = it->address + (offset - it->file_offset);
  return true;
}

bool Layout::range_at(uint64_t offset, LoadedRange& range) const {
  if (loaded_.empty()) {
    range = {0, 0, ~uint64_t{0}};
    return true;
  }
  auto it = std::upper_bound(loaded_.begin(), loaded_.end(), offset,
                             [](uint64_t v, const LoadedRange& s) { return v < s.file_offset; });
  if (it == loaded_.begin() || offset - (--it)->file_offset >= it->length) return false;
  range = *it;
  return true;
}

bool Layout::offset_of(uint64_t address, uint64_t& offset) const {
  if (loaded_.empty()) {
    offset = address;
    return true;
  }
  if (address < lowest_ || address >= highest_) return false;
  auto it = std::upper_bound(loaded_.begin(), loaded_.end(), address,
                             [](uint64_t v, const LoadedRange& s) { return v < s.address; });
  if (it == loaded_.begin() || address - (--it)->address >= it->length) return false;
  offset = it->file_offset + (address - it->address);
  return true;
}

bool AddPredictor::displacement(uint64_t j) {
  const uint64_t q = old_pos_ + j;
  const uint8_t* o = old_.data();
  uint64_t t;   // the target's old file offset
  uint64_t to;  // and its new one
  uint64_t at;  // an address
  if ((rule_.kinds & kPredictAbsolute) && !rule_.old_layout.empty() && q % 8 == 0 &&
      n_ - j >= 8) {
    const uint64_t v = load<uint64_t>(o + q);
    if (rule_.old_layout.offset_of(v, t) && t < old_.size()) {
      uint64_t predicted = v;
      if (map_.place(t, to) && rule_.new_layout.address_of(to, at)) predicted = at;
      for (unsigned i = 0; i < 8; ++i) value_[i] = static_cast<uint8_t>(predicted >> (8 * i));
      value_end_ = j + 8;
      return true;
    }
  }
  if (n_ - j < 4) return false;
  // The opcode's bytes; before the image's first byte they read 0.
  const uint8_t a = q >= 1 ? o[q - 1] : 0;
  const uint8_t b = q >= 2 ? o[q - 2] : 0;
  const uint8_t c = q >= 3 ? o[q - 3] : 0;
  const bool branch = a == 0xE8 || a == 0xE9 || (b == 0x0F && (a & 0xF0) == 0x80);
  bool found = (rule_.kinds & kPredictBranch) && branch;
  if (!found && (rule_.kinds & kPredictRip) && (a & 0xC7) == 0x05)
    found = c == 0x0F ? kRipTwo.has(b) : kRipOne.has(b);
  if (!found) return false;
  const uint32_t x = load<uint32_t>(o + q);
  uint32_t predicted = x;
  // The address the displacement counts from, in the old image and the new.
  const auto in = [](const Layout& layout, LoadedRange& range, uint64_t offset, uint64_t& address) {
    if (offset - range.file_offset >= range.length && !layout.range_at(offset, range)) return false;
    address = range.address + (offset - range.file_offset);
    return true;
  };
  uint64_t from;
  uint64_t new_from;
  if (in(rule_.old_layout, old_range_, q + 4, from) &&
      rule_.old_layout.offset_of(from + static_cast<uint64_t>(int64_t{static_cast<int32_t>(x)}), t) &&
      t < old_.size() && map_.place(t, to) && rule_.new_layout.address_of(to, at) &&
      in(rule_.new_layout, new_range_, new_pos_ + j + 4, new_from))
    predicted = static_cast<uint32_t>(at - new_from);
  for (unsigned i = 0; i < 4; ++i) value_[i] = static_cast<uint8_t>(predicted >> (8 * i));
  value_end_ = j + 4;
  return true;
}

void AddPredictor::next(uint8_t* base, size_t k) {
  const uint8_t* all = old_.data();
  const uint64_t first = old_pos_ + at_;  // the old position of base[0]
  std::memcpy(base, all + first, k);
  size_t i = 0;
  // The rest of a displacement that the last piece began.
  for (; i < k && at_ + i < value_end_; ++i) base[i] = value_[at_ + i - value_from_];
  // Only a position behind a byte that can end an opcode (E8 or E9, 80 to
  // 8F after 0F, a modrm byte of mod 00, rm 101), or an 8-aligned one that
  // may hold an old address, can begin a displacement: the rest stays the
  // old bytes.
  const bool absolute = (rule_.kinds & kPredictAbsolute) && !rule_.old_layout.empty();
  // A displacement found at position at: its bytes go in, and the scan goes
  // on behind it.
  const auto take = [&](size_t at) {
    value_from_ = at_ + at;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(value_end_ - value_from_, k - at));
    std::memcpy(base + at, value_, n);
    return at + static_cast<size_t>(value_end_ - value_from_);
  };
  while (i < k) {
    const uint64_t q = first + i;
    // At the ends, position by position (the block reads two bytes before
    // its first position and eight from its last 8-aligned one), and so
    // everywhere where words are not little-endian.
    if (std::endian::native != std::endian::little || q < 2 || k - i < 24) {
      i = displacement(at_ + i) ? take(i) : i + 1;
      continue;
    }
    // Sixteen positions at once: byte t of the marks is set where q + t
    // may begin one (the compilers' vector types make this a few
    // instructions).
    using Bytes16 = uint8_t __attribute__((vector_size(16)));
    Bytes16 w, b;
    std::memcpy(&w, all + q - 1, 16);
    std::memcpy(&b, all + q - 2, 16);
    const auto m = (((w & 0xF0) == 0x80) & (b == 0x0F)) | ((w & 0xFE) == 0xE8) | ((w & 0xC7) == 0x05);
    uint64_t marks[2];
    std::memcpy(marks, &m, 16);
    if (absolute) {
      for (uint64_t a = (q + 7) & ~uint64_t{7}; a < q + 16; a += 8)
        if (n_ - (at_ + (a - first)) >= 8 && rule_.old_layout.may_hold(load<uint64_t>(all + a)))
          marks[(a - q) / 8] |= uint64_t{0xFF} << (8 * ((a - q) % 8));
    }
    size_t free = i;  // the first position no displacement found here holds
    for (unsigned h = 0; h < 2; ++h)
      for (uint64_t left = marks[h] & 0x8080808080808080ULL; left != 0; left &= left - 1) {
        const size_t at = i + 8 * h + static_cast<size_t>(std::countr_zero(left) / 8);
        if (at >= free && displacement(at_ + at)) free = take(at);
      }
    i = std::max(i + 16, free);
  }
  at_ += k;
}

}  // namespace brindlex
