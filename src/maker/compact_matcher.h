// The matcher for compact entries: the moves that pair stretches of the new
// image with stretches anywhere in the old one (backwards too, which the
// classic format cannot follow). Pure: works on buffers in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "apply/compact_writer.h"

namespace brindlex {

struct MatchOptions {
  unsigned threads = 0;       // 0: as many as the machine has; the result is the same for any
  // A move whose agreeing bytes are fewer is left to the literals, where
  // zstd finds short matches in the old image (the frame's prefix) at less
  // cost than a move's operations and differences.
  uint32_t min_matches = 128;
  // Old bytes no move may read (the old stamp block, whose installation
  // bytes must not reach the new image): [old_pos, old_pos + length).
  std::optional<std::pair<uint64_t, uint64_t>> fence;
  // Called now and then with the new bytes scanned so far and the total.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// The moves for the pair, in increasing new position. Both images must be
// shorter than 4 GiB. Throws std::bad_alloc when memory runs out.
std::vector<CompactMove> find_moves(std::span<const uint8_t> old_image,
                                    std::span<const uint8_t> new_image,
                                    const MatchOptions& options = {});

}  // namespace brindlex
