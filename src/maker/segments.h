// The first two stages of the diff engine, exposed for its tests:
// finding aligned segments (approximate matches on one diagonal) between the
// old and the new image, and choosing the chain of them that the format can
// follow, which walks the old image forwards only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "maker/suffix_index.h"

namespace brindlex {

// new[new_pos + i] is aligned with old[old_pos + i] for i < length; matches
// of those positions hold equal bytes.
struct Segment {
  uint32_t new_pos = 0;
  uint32_t old_pos = 0;
  uint32_t length = 0;
  uint32_t matches = 0;
};

// Walks new[begin, end) and returns segments in increasing new_pos, never
// overlapping in the new image (they may overlap or go backwards in the old
// one). Each is grown from an exact match through mismatches as long as more
// than a third of the positions it gains agree. Old positions are those of the
// index's text; the walk starts on the diagonal that pairs begin with
// start_old.
std::vector<Segment> scan_segments(const SuffixIndex& old_index, std::span<const uint8_t> new_image,
                                   uint32_t begin, uint32_t end, uint32_t start_old);

// Weights of the chain choice, in eighths of a byte of coded patch.
struct ChainWeights {
  int32_t match = 6;        // an aligned position that copies instead of being coded
  int32_t mismatch = 1;     // an aligned position that needs a delta
  int32_t transition = 40;  // an escape between two segments
};

// The heaviest chain of segments that increase in both images, taken from
// segments sorted by new_pos and not overlapping there. A segment may be cut
// at its start where it overlaps its predecessor in the old image.
std::vector<Segment> select_chain(const std::vector<Segment>& segments, const ChainWeights& weights);

}  // namespace brindlex
