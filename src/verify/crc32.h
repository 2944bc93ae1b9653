// CRC-32 with the common polynomial (0xEDB88320 reflected), as zlib computes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brindlex {

// crc32_update(0, data, n) is the CRC of data; feed pieces in order.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t n);

}  // namespace brindlex
