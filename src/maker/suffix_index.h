// A suffix array over the old image (built with libdivsufsort) and the
// longest-match search on it: the diff engine's way of finding, for any
// place in the new image, where the old image holds the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brindlex {

// Four bytes per indexed byte; texts of 2^31 bytes or more are not indexed
// whole (the engine works on windows of them).
constexpr uint64_t kMaxIndexedLength = 0x7FFFFFFF;

// Positions of the text by the bytes that follow them, for the question the
// suffix array cannot answer quickly: where is the nearest place at or after
// a given position that holds the same bytes as a pattern? Every
// kStep-th position is filed under a hash of the kGram bytes from there,
// ascending within its bucket (about half a byte per byte of text).
struct ForwardIndex {
  static constexpr uint32_t kStep = 16;
  static constexpr uint32_t kGram = 32;
  uint32_t bucket_bits = 0;
  std::vector<uint32_t> bucket_start;  // 2^bucket_bits + 1 offsets into positions
  std::vector<uint32_t> positions;
};

struct SuffixIndex {
  std::span<const uint8_t> text;
  std::vector<int32_t> suffixes;  // start of every suffix of text, in sorted order
  ForwardIndex forward;
};

// False when the text is too long or the library fails. May throw
// std::bad_alloc.
bool build_suffix_index(std::span<const uint8_t> text, SuffixIndex& index);

struct TextMatch {
  uint32_t pos = 0;     // where in the text the match begins
  uint32_t length = 0;  // 0: not even the first byte occurs
};

// The longest prefix of pattern that occurs in the text, and one place
// where it does.
TextMatch longest_match(const SuffixIndex& index, std::span<const uint8_t> pattern);

// The place nearest to from, at or after it, where the text holds the
// first length bytes of pattern (length at least kStep + kGram - 1 and at
// most the pattern's); none when the few candidates looked at (a bounded
// number) do not. Repetitive texts hold a long match in many places, and
// the suffix array names any of them.
std::optional<uint32_t> nearest_forward_match(const SuffixIndex& index,
                                              std::span<const uint8_t> pattern, uint32_t length,
                                              uint32_t from);

}  // namespace brindlex
