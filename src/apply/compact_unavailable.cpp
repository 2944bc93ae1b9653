// The compact rebuild of a build without the zstd decoder (a cross build for
// a system that offers no libzstd): every compact entry is refused before
// anything is written, and the driver says why.
#include <algorithm>
#include <bit>

#include "apply/compact_rebuild.h"
#include "apply/packed.h"
#include "container/compact.h"

namespace brindlex {

unsigned compact_window_log(const PatchEntry& entry, uint32_t base_length) {
  const uint64_t reach = uint64_t{entry.old_length} + base_length + 2 * uint64_t{entry.new_length} +
                         kMaxChunk;
  return std::clamp(static_cast<unsigned>(std::bit_width(reach)), kMinWindowLog, kMaxWindowLog);
}

RebuildStatus rebuild_compact_entry(Stream& patch, Stream& old_image, Stream& work,
                                    const PatchEntry& entry, RebuildOutput& out, Stream* base,
                                    uint32_t base_length) {
  (void)patch, (void)old_image, (void)work, (void)entry, (void)out, (void)base, (void)base_length;
  return RebuildStatus::Unsupported;
}

PackStatus read_pack(Stream& patch, uint64_t section_pos, const PatchEntry& record,
                     const CompactHeader& header, size_t header_size, std::vector<uint8_t>& content,
                     std::vector<PackedMember>& members) {
  (void)patch, (void)section_pos, (void)record, (void)header, (void)header_size;
  content.clear();
  members.clear();
  return PackStatus::Unsupported;
}

}  // namespace brindlex
