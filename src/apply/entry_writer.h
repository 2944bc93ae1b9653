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
// Each escape is the cheapest for its step: ESC_REPLACE when it skips as many
// old bytes as it inserts (count 0 where a control byte demands an escape and
// nothing is pending), ESC_INSERT when it skips none, ESC_DELETE_INSERT
// otherwise (a pure deletion inserts 0). Where an escape is wanted behind a
// control byte with too few changed positions, unchanged positions are coded
// as changed (delta 0, or 0xFF against a carry) until it has enough; counts
// above 16383 go on at the following group boundaries.
//
// A negative escape_threshold allows no escape at all, so nothing can be
// skipped or inserted: the script is then ignored and every new position is
// coded against the old byte at the same offset.
//
// A script whose Align and Insert lengths do not add up to the new image's
// length is cut there or extended with Align; the section is right either way.
//
// fields supplies id, block_id, new_stamp_offset, old_checksum, times, dates,
// flags, name and reserved; the writer sets old_length and new_length from the
// images, escape_threshold, and every size and counter. The result is empty
// when the entry cannot be stored: an image of 4 GiB or more, a section of
// 4 GiB or more, or more units than the rebuild's signed 32-bit budget holds.
std::vector<uint8_t> write_entry_section(std::span<const uint8_t> old_image,
                                         std::span<const uint8_t> new_image,
                                         const EditScript& script, int16_t escape_threshold,
                                         const PatchEntry& fields);

// Where the writer begins the group of eight new positions that holds pos
// (escapes allowed, new_length new positions in all): the group's positions
// face old bytes in order from the old position the script has reached
// there, and only at its start can an escape have moved that position. So
// an old range that no new position may face must begin where a group does.
uint64_t group_start_at_or_before(const EditScript& script, uint64_t new_length, uint64_t pos);

}  // namespace brindlex
