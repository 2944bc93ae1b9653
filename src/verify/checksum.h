// The source checksum: a 16-bit byte sum over the old release that leaves
// out the installation-specific part of the stamp block, and reports where
// the stamp block lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace brindlex {

constexpr size_t kStampSize = 43;        // the stamp block, marker included
constexpr uint8_t kStampMarker[5] = {0x2D, 0x63, 0x25, 0x37, 0x40};  // "-c%7@"
constexpr uint8_t kStampMarkerAlt = 0x23;  // '#': the fifth byte as installed copies may read it

struct ChecksumResult {
  uint16_t sum = 0;
  uint32_t stamp_offset = 0;  // first byte of the marker; 0 when none was found
};

// Sums the first length bytes of file (positioned at its start) in pieces of
// buffer_size, printing "N% Checksummed\r" per piece and "\r\n" at the end;
// leaves the file rewound.
ChecksumResult source_checksum(uint8_t* buffer, size_t buffer_size, uint32_t length, Stream& file);
// The same over an image in memory (a mapped file), in pieces of piece_size
// bytes with the same progress lines; an image shorter than length ends the
// pass where it ends, as a file that ends early does.
ChecksumResult source_checksum(std::span<const uint8_t> image, size_t piece_size, uint32_t length);

}  // namespace brindlex
