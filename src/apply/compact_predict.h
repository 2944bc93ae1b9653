// Address prediction for compact entries. Code that moved carries 32-bit
// displacements whose targets moved by other amounts; both sides know every
// move of the script before its bytes, so both can predict where a
// displacement's target went and take the difference against that instead
// of the old value. Shared by the writer and the rebuild, which must agree
// byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "container/compact.h"

namespace brindlex {

// A stretch of the new image read from the old one (copied or added).
struct MovedPiece {
  uint32_t old_pos = 0;
  uint32_t new_pos = 0;
  uint32_t length = 0;
};

// Where old positions went: disjoint old ranges, ascending, each with its
// new place. An old range that several pieces read goes where the piece
// that begins first in the old image (the longest of those that begin
// there, then the one that comes first in the new image) puts it.
class AddressMap {
 public:
  AddressMap() = default;
  // A script's pieces, gathered with append (in any order): pieces that
  // continue each other count as one, so that where a script splits a
  // move does not matter.
  explicit AddressMap(std::vector<MovedPiece> pieces);

  // Appends a piece to a script's pieces in their order, as a longer last
  // piece when it continues that one in both images.
  static void append(std::vector<MovedPiece>& pieces, MovedPiece piece);

  // The new position of old position t; false when no piece read it.
  bool place(uint64_t t, uint64_t& to) const {
    const uint64_t b = t >> shift_;
    if (b + 1 >= first_.size()) return false;
    // The range that holds t, if one does, is the first that ends after
    // t: not before first_[b], and at the latest first_[b + 1], which ends
    // after the next bucket's first position. Nearly always the first or
    // the second; a bucket crowded with short ranges is searched by halves.
    size_t r = first_[b];
    const size_t last = first_[b + 1];
    if (last - r > 4) r = first_ending_after(t, r, last);
    else
      while (r < last && uint64_t{ranges_[r].old_pos} + ranges_[r].length <= t) ++r;
    if (r == ranges_.size() || t < ranges_[r].old_pos) return false;
    to = ranges_[r].new_pos + (t - ranges_[r].old_pos);
    return true;
  }
  size_t size() const { return ranges_.size(); }

 private:
  size_t first_ending_after(uint64_t t, size_t from, size_t to) const;

  std::vector<MovedPiece> ranges_;
  // first_[b]: the first range that ends after old position b << shift_
  // (at most 2^16 + 2 of them).
  std::vector<uint32_t> first_;
  unsigned shift_ = 0;
};

// An image's layout: its loaded ranges, ascending and disjoint in both
// file offsets and addresses, none wrapping past 2^64. Empty: addresses
// are file offsets.
class Layout {
 public:
  Layout() = default;
  explicit Layout(std::vector<LoadedRange> ranges);
  bool empty() const { return loaded_.empty(); }
  const std::vector<LoadedRange>& ranges() const { return loaded_; }
  bool address_of(uint64_t offset, uint64_t& address) const {
    if (loaded_.empty()) {
      address = offset;
      return true;
    }
    const LoadedRange* r = by_offset_.find<&LoadedRange::file_offset>(loaded_, offset);
    if (!r) return false;
    address = r->address + (offset - r->file_offset);
    return true;
  }
  bool offset_of(uint64_t address, uint64_t& offset) const {
    if (loaded_.empty()) {
      offset = address;
      return true;
    }
    const LoadedRange* r = by_address_.find<&LoadedRange::address>(loaded_, address);
    if (!r) return false;
    offset = r->file_offset + (address - r->address);
    return true;
  }
  // The range that holds offset (with an empty layout, one range of every
  // offset); false, and range untouched, when none does.
  bool range_at(uint64_t offset, LoadedRange& range) const {
    if (loaded_.empty()) {
      range = {0, 0, ~uint64_t{0}};
      return true;
    }
    const LoadedRange* r = by_offset_.find<&LoadedRange::file_offset>(loaded_, offset);
    if (!r) return false;
    range = *r;
    return true;
  }
  // False when no range holds address (with an empty layout: never).
  bool may_hold(uint64_t address) const { return loaded_.empty() || address - lowest_ < highest_ - lowest_; }

  // Buckets of equal width over the values from low on: first[b], the
  // first range that ends after the bucket's first value, so that a
  // lookup starts at most a few ranges before the one it looks for.
  struct Buckets {
    uint64_t low = 0;
    uint64_t span = 0;  // the values low to low + span - 1 are covered
    unsigned shift = 0;
    std::vector<uint8_t> first;

    // The range whose key side (file offsets or addresses) holds v, or none.
    template <uint64_t LoadedRange::*key>
    const LoadedRange* find(const std::vector<LoadedRange>& ranges, uint64_t v) const {
      const uint64_t d = v - low;
      if (d >= span) return nullptr;
      // The first range that ends after v holds it unless it begins after
      // v; the last range ends after v, so the walk stops there.
      const LoadedRange* r = ranges.data() + first[static_cast<size_t>(d >> shift)];
      while (v - r->*key >= r->length) {
        if (v < r->*key) return nullptr;
        ++r;
      }
      return r;
    }
  };

 private:
  std::vector<LoadedRange> loaded_;
  uint64_t lowest_ = 0;   // the first address
  uint64_t highest_ = 0;  // and the end of the last
  Buckets by_address_;
  Buckets by_offset_;
};

// What is predicted (kPredictBranch, kPredictRip, kPredictAbsolute; the
// last only with an old layout) and how file offsets become addresses.
struct PredictRule {
  uint64_t kinds = 0;
  Layout old_layout;
  Layout new_layout;
};

// The bytes that an add of n bytes, reading the old image from old_pos and
// writing the new image from new_pos, adds its differences to: the old
// bytes, with every displacement whose four (or eight) bytes lie inside the
// add replaced by its prediction. The opcode may lie before old_pos. The
// add is scanned from its first byte; behind a displacement the scan goes
// on after its last byte. Handed out in pieces of any size, in order.
class AddPredictor {
 public:
  AddPredictor(std::span<const uint8_t> old_image, const AddressMap& map, const PredictRule& rule,
               uint64_t old_pos, uint64_t new_pos, uint64_t n)
      : old_(old_image), map_(map), rule_(rule), old_pos_(old_pos), new_pos_(new_pos), n_(n) {}

  // The next k base bytes (together at most n).
  void next(uint8_t* base, size_t k);

 private:
  // Whether a displacement begins at offset j; if so its predicted bytes
  // go to value_ and the offset behind it to value_end_.
  bool displacement(uint64_t j);
  // The same for each kind: an address at the 8-aligned offset j (only
  // with an old layout), and a rel32 at j behind an opcode that has one.
  bool absolute(uint64_t j);
  bool relative(uint64_t j);
  // Hands out the displacement found at base[at] of a piece of k bytes
  // that begins at offset at_; gives the position behind it.
  size_t take(uint8_t* base, size_t at, size_t k);

  std::span<const uint8_t> old_;
  const AddressMap& map_;
  const PredictRule& rule_;
  uint64_t old_pos_;
  uint64_t new_pos_;
  uint64_t n_;
  uint64_t at_ = 0;          // offset of the next base byte
  uint64_t value_from_ = 0;  // the displacement being handed out: its offset
  uint64_t value_end_ = 0;   // and the offset behind it
  uint8_t value_[8] = {};
  // The ranges that held the last displacement's end, in either image:
  // the next one's is nearly always in the same.
  LoadedRange old_range_{0, 0, 0};
  LoadedRange new_range_{0, 0, 0};
};

}  // namespace brindlex
