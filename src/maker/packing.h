// Packed entries in tree patches (apply/packed.h): runs of small compact
// sections are coded together in one frame, where what their records,
// headers and frame heads have in common costs next to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brindlex {

// Sections up to this size are packed; a larger one (most of it its own
// frame, which a second coding cannot shrink) ends a run.
constexpr size_t kMostPackedSection = 16 << 10;
// The content of one pack, at most: the applier holds one pack's content
// in memory at a time.
constexpr size_t kMostPackContent = 1 << 20;

struct PackingResult {
  size_t packs = 0;    // pack sections written
  size_t packed = 0;   // sections now inside them
};

// Replaces each run of two or more consecutive small compact sections of a
// tree patch with a pack, where the pack is smaller than the run; the
// entries keep their order and their numbers. Every pack is read back as
// the applier reads it and must give its members byte for byte: false (the
// sections untouched) when one does not.
bool pack_sections(std::vector<std::vector<uint8_t>>& sections, int level, PackingResult& result);

}  // namespace brindlex
