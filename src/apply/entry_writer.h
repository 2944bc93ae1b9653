// The entry writer, the inverse of the rebuild: from an old image, a new
// image and an edit script it writes a complete entry section (record and
// both streams) whose rebuild gives exactly the new image. The patch maker
// and the tests make every patch through it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "container/records.h"

namespace brindlex {

enum class EditKind : uint8_t {
  Align,   // length positions pair old and new bytes in order (copied or delta-coded)
  Delete,  // length old bytes are skipped
  Insert,  // length new bytes are written literally
};

struct EditOp {
  EditKind kind;
  uint32_t length;
};
using EditScript = std::vector<EditOp>;

// The script walks the old image forwards; its Align and Insert lengths add
// up to the new image's length (Align may run past the old image's end,
// where old bytes read 255). Escapes can only follow a control byte, so the
// writer moves each Delete and Insert to the next group boundary, coding the
// positions in between as aligned deltas.
//
// fields supplies id, block_id, new_stamp_offset, old_checksum, times, dates,
// flags, name and reserved; the writer sets old_length and new_length from the
// images, escape_threshold, and every size and counter.
std::vector<uint8_t> write_entry_section(std::span<const uint8_t> old_image,
                                         std::span<const uint8_t> new_image,
                                         const EditScript& script, int16_t escape_threshold,
                                         const PatchEntry& fields);

}  // namespace brindlex
