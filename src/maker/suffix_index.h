// A suffix array over the old image (built with libdivsufsort) and the
// longest-match search on it: the diff engine's way of finding, for any
// place in the new image, where the old image holds the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brindlex {

// Four bytes per indexed byte; texts of 2^31 bytes or more are not indexed
// whole (the engine works on windows of them).
constexpr uint64_t kMaxIndexedLength = 0x7FFFFFFF;

struct SuffixIndex {
  std::span<const uint8_t> text;
  std::vector<int32_t> suffixes;  // start of every suffix of text, in sorted order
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

}  // namespace brindlex
