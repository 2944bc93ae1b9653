// A second rebuild, deliberately plain: written from the format's
// description of an entry section, one byte at a time, with no blocks, no
// buffers and no shortcuts, so that the real rebuild (src/apply) can be
// compared with it. The stream decoders are the codec's own; everything the
// rebuild does with their bytes is done here again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/records.h"

namespace brindlex::model {

using Bytes = std::vector<uint8_t>;

struct PlainResult {
  bool damaged = false;   // a stream ran dry before the budget, the sizes leave no room
                          // for the delta stream, or the output ran past new_length
                          // plus one control byte's positions and one escape's bytes
  Bytes written;          // every byte written to the work file, in order
  std::string progress;   // the progress text; "100% done\r\n" at the end when done
  uint32_t crc = 0;       // the new-release check over the file as it ends up
};

// section: the entry section's bytes from its record on, possibly followed
// by whatever the patch holds behind it (the control stream is read
// straight from there, so a decoder may read on past its own stream); old:
// the old file, of which the first old_length bytes are the old image.
PlainResult plain_rebuild(const Bytes& section, const PatchEntry& entry, const Bytes& old);

// The new-release check's CRC of a finished work file's first new_length
// bytes (zero-padded), the carried stamp block's 43 bytes left out.
uint32_t plain_new_release_crc(const Bytes& written, const PatchEntry& entry);

}  // namespace brindlex::model
