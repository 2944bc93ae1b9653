// The compact rebuild of a build without the zstd decoder (a cross build for
// a system that offers no libzstd): every compact entry is refused before
// anything is written, and the driver says why.
#include <algorithm>
#include <bit>

#include "apply/compact_rebuild.h"
#include "container/compact.h"

namespace brindlex {

unsigned compact_window_log(const PatchEntry& entry) {
  const uint64_t reach = uint64_t{entry.old_length} + 2 * uint64_t{entry.new_length} + kMaxChunk;
  return std::clamp(static_cast<unsigned>(std::bit_width(reach)), kMinWindowLog, kMaxWindowLog);
}

RebuildStatus rebuild_compact_entry(Stream& patch, Stream& old_image, Stream& work,
                                    const PatchEntry& entry, RebuildOutput& out) {
  (void)patch, (void)old_image, (void)work, (void)entry, (void)out;
  return RebuildStatus::Unsupported;
}

}  // namespace brindlex
