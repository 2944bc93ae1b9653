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
  NoScratch,  // the delta scratch file could not be made or written (run stopped)
  NoMemory,   // a decoder state could not be allocated (program ended)
  Damaged,    // a stream ended before the budget was used up, or the output would
              // pass what any well-formed entry can write (entry failed)
  OldUnreadable,  // a compact entry's old image could not be mapped (entry failed)
  Unsupported,    // a compact entry, in a build without the zstd decoder (entry failed)
};

// An escape word: the kind in bits 14 and 15, a count n in bits 0..13.
constexpr uint16_t ESC_NOP = 0x0000;            // nothing; n still counts as output for progress
constexpr uint16_t ESC_DELETE_INSERT = 0x4000;  // skip n old bytes, then a second word gives m
                                                // bytes to insert (its top bits carry 0x8000)
constexpr uint16_t ESC_INSERT = 0x8000;         // insert the next n delta-stream bytes
constexpr uint16_t ESC_REPLACE = 0xC000;        // skip n old bytes and insert n (n 0: the no-op)
constexpr uint16_t kEscapeKindMask = 0xC000;
constexpr uint16_t kEscapeCountMask = 0x3FFF;
constexpr uint32_t kMaxEscapeCount = 16383;

// The rebuild writes at most this many bytes past new_length before it takes
// the section as damaged: seven of the last control byte's positions and the
// inserted bytes of one escape behind it.
constexpr uint32_t kMaxOverrun = 7 + kMaxEscapeCount;

// Number of 0 bits in each byte value.
struct ZeroBitTable {
  uint8_t count[256];
};
ZeroBitTable make_zero_bit_table();

struct RebuildOutput {
  StreamPtr delta_scratch;  // left open; closing it removes it (none when not made)
  uint32_t crc = 0;         // when asked for, the CRC of the new release as the entry's
                            // check takes it (NewReleaseCrc): its new_length bytes as the
                            // work file will hold them, the stamp block's region left out
};

// patch is positioned at the entry section's first byte, old_image at 0,
// work is empty. The old image is read as ending at old_length: from there on
// every byte reads 255, whatever follows on disk. Writes the new image and the
// progress lines. With want_crc the CRC of the new image is computed while it
// is written.
//
// Damaged: a decoder ran out (stream or byte limit) before the budget was
// used up, the section's sizes leave no room for the delta stream, or the
// next write would take the work file past new_length + kMaxOverrun. The work
// file then holds a partial image and must not replace anything.
// NoScratch: the scratch file could not be made or written; errno tells why.
RebuildStatus rebuild_entry(Stream& patch, Stream& old_image, Stream& work, const PatchEntry& entry,
                            const ZeroBitTable& zero_bits, DecoderSlots& slots, bool want_crc,
                            RebuildOutput& out);

}  // namespace brindlex
