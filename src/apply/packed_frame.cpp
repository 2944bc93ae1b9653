// The decoding of a pack's frame (the build with the zstd decoder).
#include <zstd.h>

#include <new>

#include "apply/compact_rebuild.h"
#include "apply/packed.h"
#include "verify/crc32.h"

namespace brindlex {

// Works from cheap checks to costly ones: the fields of record and header, then the frame's size,
// and only then memory, reading, decoding and the CRC. The content and members are meaningful only
// after Ok.
PackStatus read_pack(Stream& patch, uint64_t section_pos, const PatchEntry& record,
                     const CompactHeader& header, size_t header_size, std::vector<uint8_t>& content,
                     std::vector<PackedMember>& members) {
  content.clear();
  members.clear();
  // The section must be strictly larger than record and header, so the subtraction below cannot
  // wrap and the frame has at least one byte: with kEntrySize 68 and a 20-byte header, 88 is
  // refused and 89 leaves 1.
  if (header.operation != kCompactPack || !header.path.empty() || header.mode != 0 ||
      header.flags != 0 || header.content_size < kEntrySize ||
      header.content_size > kMaxPackContent || record.old_length != 0 || record.block_id != 0 ||
      record.flags != 0 || !entry_has_new_crc(record) || record.new_length != header.content_size ||
      record.section_size <= kEntrySize + header_size)
    return PackStatus::Damaged;
  const uint64_t frame_size = record.section_size - kEntrySize - header_size;
  // Bounds the allocation below by the already limited content_size, whatever section_size claims.
  if (frame_size > ZSTD_COMPRESSBOUND(header.content_size))
    return PackStatus::Damaged;
  std::vector<uint8_t> frame;
  try {
    frame.resize(static_cast<size_t>(frame_size));
    content.resize(static_cast<size_t>(header.content_size));
  } catch (const std::bad_alloc&) {
    content.clear();
    return PackStatus::NoMemory;
  }
  if (!seek_stream(patch, section_pos + kEntrySize + header_size)) return PackStatus::ReadError;
  const size_t got = read_block(patch, frame.data(), frame.size());
  if (stream_error(patch)) return PackStatus::ReadError;
  // One frame, filling the section, of exactly the promised content.
  const WholeFrame decoded = got == frame.size() ? decode_whole_frame(frame, content) : WholeFrame::Damaged;
  if (decoded == WholeFrame::NoMemory) return PackStatus::NoMemory;
  // The order matters: sections are walked only once the CRC matches.
  if (decoded != WholeFrame::Decoded ||
      crc32_update(0, content.data(), content.size()) != entry_new_crc(record) ||
      !pack_members(content, members)) {
    content.clear();
    members.clear();
    return PackStatus::Damaged;
  }
  return PackStatus::Ok;
}

}  // namespace brindlex
