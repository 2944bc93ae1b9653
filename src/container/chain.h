// The appended-block chain: blocks appended behind an executable image, each
// closed by a BlockTrailer that gives the block's length, walked back from
// the end of the file. Nothing here prints; every verdict is a result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/records.h"
#include "platform/platform.h"

namespace brindlex {

// True: the file is positioned at the first byte of its last block (up to
// 1024 bytes of 0x1A after the last trailer are passed over).
bool seek_last_block(Stream& file);
// Offset of the block nearest the end whose first u16 equals id, its trailer
// left in trailer; 0 when there is none.
uint32_t find_block_by_id(Stream& file, BlockTrailer& trailer, uint16_t id);
// True when offset is the first byte of a block of the chain; the file is
// then rewound.
bool is_block_start(Stream& file, uint32_t offset);
// Copies count bytes from src at src_offset to dest at dest_offset through
// the caller's buffer, then flushes dest. Callers test dest's error state.
void copy_range(Stream& dest, Stream& src, uint32_t dest_offset, uint32_t src_offset,
                uint32_t count, uint8_t* buffer, size_t buffer_size);

}  // namespace brindlex
