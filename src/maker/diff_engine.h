// The diff engine: from an old and a new image, the edit script that the
// entry writer turns into the smallest entry it can. Pure: works on buffers
// in memory and does no I/O.
//
// The format walks the old image forwards only, so the engine
//  1. indexes the old image with a suffix array,
//  2. walks the new image and finds segments, each an exact match grown
//     through mismatches on its diagonal (old position minus new position),
//  3. keeps the heaviest chain of segments that increases in both images,
//  4. fills the stretches between chained segments: it grows both
//     neighbours into the stretch, aligns what is left where deltas are
//     cheaper than literal bytes, deletes and inserts the rest, and runs
//     itself once more on larger stretches with an index of just the old
//     stretch, which finds what the chain had to give up there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "apply/entry_writer.h"
#include "maker/suffix_index.h"

namespace brindlex {

// Estimated coded cost of the choices, in bits.
struct DiffWeights {
  int32_t literal = 7;   // an inserted byte
  int32_t delta = 9;     // an aligned position whose bytes differ, with its share of control bytes
  int32_t escape = 40;   // one insertion or deletion: escape word, forced bits, group padding
};

// An old range that the script replaces as a whole by a new range: no other
// new position is aligned with it. The maker fences off the old stamp block
// this way when its installation-specific bytes must not reach other bytes.
struct DiffFence {
  uint64_t old_pos = 0;
  uint64_t old_length = 0;
  uint64_t new_pos = 0;
  uint64_t new_length = 0;
};

struct DiffOptions {
  DiffWeights weights;
  unsigned threads = 0;           // 0: as many as the machine has
  unsigned refine_depth = 1;      // how often stretches between chained segments are diffed again
  uint32_t refine_min = 64;       // smallest stretch (in both images) diffed again
  uint64_t refine_max = 64 << 20; // largest old stretch indexed again (its index takes 4 bytes a byte)
  // The most old bytes indexed at once. A longer old image is cut into
  // windows of this size, each paired with the same share of the new image
  // and diffed on its own, so the index never takes more than 4 bytes per
  // byte of one window.
  uint64_t old_window = kMaxIndexedLength;
  std::optional<DiffFence> fence;
  // Called now and then with the new bytes scanned so far and the total.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// Bytes a script reads and writes.
struct ScriptTotals {
  uint64_t new_length = 0;   // Align + Insert
  uint64_t old_consumed = 0; // Align + Delete
  bool deletes_in_old = true;  // every Delete lies within the old image
};
ScriptTotals script_totals(const EditScript& script, uint64_t old_length);
// The script writes exactly the new image and deletes only old bytes.
bool script_fits(const EditScript& script, uint64_t old_length, uint64_t new_length);

// The edit script for the pair. Both images must be shorter than 4 GiB.
// Throws std::length_error for larger ones and std::bad_alloc when memory
// runs out.
EditScript make_edit_script(std::span<const uint8_t> old_image, std::span<const uint8_t> new_image,
                            const DiffOptions& options = {});

}  // namespace brindlex
