// Packed entries. A tree patch that changes many files a little spends most
// of its bytes on each entry's record, header and frame head, which are
// alike from entry to entry. A pack is one compact section (operation
// kCompactPack) whose one zstd frame decodes to ordinary compact sections
// back to back, its members; they count as the patch's entries in the
// pack's place, and each is applied from the decoded bytes exactly as it
// would be from the patch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/compact.h"
#include "container/records.h"
#include "platform/platform.h"

namespace brindlex {

// A pack's decoded sections, at most: they are held in memory for the run.
constexpr uint64_t kMaxPackContent = 4 << 20;

struct PackedMember {
  PatchEntry record;
  uint64_t pos = 0;  // where its section begins in the pack's content
};

enum class PackStatus {
  Ok,
  Damaged,      // see read_pack
  ReadError,    // the patch could not be read (errno)
  NoMemory,
  Unsupported,  // a build without the zstd decoder
};

// Reads the pack whose section begins at section_pos in patch, its record
// in record and its header (header_size bytes) in header, into content and
// members. Damaged: the record has old_length other than 0, a block id,
// flags or no new-release check, or new_length other than content_size; the
// header has a path, a mode or flags, or content_size is below 68 or above
// kMaxPackContent; the section does not hold exactly one frame that decodes
// to content_size bytes whose CRC-32 is the record's; or the content is not
// a run of whole compact sections (each a record with the compact id and a
// section_size of at least 68 that ends within the content). A member that
// is itself a pack is for the caller to refuse.
PackStatus read_pack(Stream& patch, uint64_t section_pos, const PatchEntry& record,
                     const CompactHeader& header, size_t header_size, std::vector<uint8_t>& content,
                     std::vector<PackedMember>& members);

// The members of decoded content, as read_pack checks them; false when it
// is not a run of whole compact sections.
bool pack_members(const std::vector<uint8_t>& content, std::vector<PackedMember>& members);

}  // namespace brindlex
