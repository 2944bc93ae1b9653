// Which entries of a tree patch may be built on another entry's new release
// (its base), and in which order the entries go so that every base comes
// before the entries built on it. Releases ship near-twins (a.js beside
// a.mjs, one library bundled into two programs): an entry coded against its
// own old file alone pays for every change again that its twin already
// carries; against the old file and the twin's new release it pays once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brindlex {

// Sampled hashes of an image's 32-byte windows (about one window in 64, by
// content, so that the same bytes sample the same wherever they lie),
// ascending and unique.
using Sketch = std::vector<uint64_t>;
Sketch sketch_of(std::span<const uint8_t> image);

struct BaseInput {
  std::string path;      // stored path
  bool builds = false;   // the entry makes a new release (patched or new file)
  bool may_be_base = false;  // builds, and its new release can be handed on as it is
  Sketch old_sketch;     // empty for a new file
  Sketch new_sketch;
  uint64_t new_size = 0;
  bool removes = false;  // the entry removes its file, whose old release (old_sketch) may serve
};

struct BasePlan {
  std::vector<size_t> order;  // input indices in the order of the patch's entries
  // For each input: the inputs worth a trial as its base, most promising
  // first. Each lies before it in order.
  std::vector<std::vector<size_t>> candidates;
  // For each input that builds: the removal whose old release holds the most
  // of what its new release has and its old file has not (a file moved or
  // renamed, code moved out of a file that goes), when that is at least
  // kMinShared samples. Each lies after it in order.
  std::vector<std::optional<size_t>> removed;
};

// A base is tried for an entry when its new release holds at least
// kMinShared of the samples that the entry's new release has and its old
// file has not. An entry is only built on a larger one (by new size, then
// by path), so the choices cannot go round in a circle; the order is the
// inputs' own, each entry's candidates pulled in before it. The same inputs
// always give the same plan.
constexpr size_t kMinShared = 4;
BasePlan plan_bases(const std::vector<BaseInput>& inputs, size_t most_candidates = 1);

// a.js, a.mjs and a.cjs are twins by name (same directory, same stem);
// so are lib/x.js and esm/x.js (same last component).
bool twins_by_name(const std::string& a, const std::string& b);

}  // namespace brindlex
