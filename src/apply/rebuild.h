// The rebuild: an entry's new image from the old image and the entry's two
// compressed streams.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/huff.h"
#include "container/records.h"
#include "platform/platform.h"

namespace brindlex {

// The two decoder states of a run, allocated at the first rebuild and
// reinitialised for every later one.
struct DecoderSlots {
  std::unique_ptr<HuffModel> control;
  std::unique_ptr<HuffModel> delta;
};

enum class RebuildStatus {
  Done,
  NoScratch,  // the delta scratch file could not be made (run stopped)
  NoMemory,   // a decoder state could not be allocated (program ended)
  Damaged,    // a stream ended before the budget was used up, or the output would
              // pass what any well-formed entry can write (entry failed)
};

// Number of 0 bits in each byte value.
struct ZeroBitTable {
  uint8_t count[256];
};
ZeroBitTable make_zero_bit_table();

struct RebuildOutput {
  StreamPtr delta_scratch;  // left open; closing it removes it
  uint32_t crc = 0;         // CRC-32 of the first new_length bytes written, when asked for
};

// patch is positioned at the entry section's first byte, old_image at 0,
// work is empty. The old image is read as ending at old_length: from there on
// every byte reads 255, whatever follows on disk. Writes the new image and the
// progress lines. With want_crc the CRC of the new image is computed while it
// is written.
RebuildStatus rebuild_entry(Stream& patch, Stream& old_image, Stream& work, const PatchEntry& entry,
                            const ZeroBitTable& zero_bits, DecoderSlots& slots, bool want_crc,
                            RebuildOutput& out);

}  // namespace brindlex
