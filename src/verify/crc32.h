// CRC-32 with the common polynomial (0xEDB88320 reflected), as zlib computes it,
// and the CRC that a patch entry's check of the new release holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/records.h"

namespace brindlex {

// crc32_update(0, data, n) is the CRC of data; feed pieces in order.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t n);

// The CRC of the data crc stands for followed by n zero bytes, computed in
// about log n steps (as zlib's crc32_combine does), not by feeding them.
uint32_t crc32_zeros(uint32_t crc, uint64_t n);

// The check of the new release covers exactly the new_length bytes the new
// release has in the file, offset 0 on, except the stamp block's region when
// the entry carries a stamp block (flags bit 3): those 43 bytes at the
// complement of new_stamp_offset hold each installation's own bytes, which
// the maker cannot know. Bytes are fed in order from offset 0; bytes past
// new_length are not covered, and bytes up to new_length that were never fed
// count as the zeros the file is padded with.
struct NewReleaseCrc {
  uint64_t length = 0;     // new_length
  uint64_t gap_begin = 0;  // the region left out, [gap_begin, gap_end), within length
  uint64_t gap_end = 0;
  uint64_t fed = 0;        // bytes fed so far: the offset of the next one
  uint32_t crc = 0;
};
NewReleaseCrc start_new_release_crc(const PatchEntry& entry);
void feed_new_release_crc(NewReleaseCrc& c, const uint8_t* data, size_t n);
// The CRC over the whole new release, the unfed rest taken as zeros.
uint32_t finish_new_release_crc(const NewReleaseCrc& c);

}  // namespace brindlex
