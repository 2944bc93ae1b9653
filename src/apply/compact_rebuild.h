// The rebuild of a compact entry: the new image from the old one (mapped)
// and the edit script that the entry's zstd frame holds.
#pragma once

#include <cstdint>

#include "apply/rebuild.h"
#include "container/records.h"
#include "platform/platform.h"

namespace brindlex {

// The decoder's window is never allowed above 2^kMaxWindowLog bytes, and for
// an entry never above what its own lengths can use (compact_window_log).
constexpr unsigned kMinWindowLog = 20;
constexpr unsigned kMaxWindowLog = 31;
// The window log a compact entry's frame may ask for: enough for the old
// image (the frame's prefix: the old file and base_length bytes of a base's
// new release) and the frame's content, which a well-formed entry keeps
// below twice the new length and a chunk.
unsigned compact_window_log(const PatchEntry& entry, uint32_t base_length = 0);

// patch is positioned at the entry section's first byte, old_image at 0,
// work is empty. An entry whose header names a base reads the old image as
// old_image's old_length bytes followed by base_length bytes of base (the
// base entry's new release, at 0): given without a base, or a base without
// the header's flag, the entry is damaged. Writes exactly new_length bytes into the work file with the
// progress lines of a classic rebuild, and the CRC of them into out.crc.
//
// The frame's content is decoded into one buffer of the size the header
// gives, which is also zstd's window: the memory beside the mapped old image.
// An entry whose old image is renamed (kRenamed) decodes its rename table
// first and builds the renamed image in a buffer of its own, which the
// script and the frame's prefix then read instead of the mapping.
//
// Damaged: the entry carries no new-release check, the header cannot be
// read or names an operation other than kCompactPatch (or kCompactCreate
// with an old_length of 0) or more content than old_length + base_length +
// 2 x new_length + kMaxChunk (more than any well-formed script needs), the
// frame does not
// decode or holds more or less than the header says, the rename table's
// frame or the table is damaged or the renamed image is not of the
// header's renamed_length, the script reads
// outside the old image's old_length bytes, writes past new_length or ends
// before it. The work file then holds a partial image.
// OldUnreadable: the old image could not be mapped (errno tells why).
// NoMemory: the decoder could not be made, or there was no room for a
// renamed old image.
RebuildStatus rebuild_compact_entry(Stream& patch, Stream& old_image, Stream& work,
                                    const PatchEntry& entry, RebuildOutput& out,
                                    Stream* base = nullptr, uint32_t base_length = 0);

// A frame held whole that decodes on its own (no prefix): the rename table's,
// a pack's. Damaged unless frame is exactly one zstd frame that decodes to
// exactly out.size() bytes, into out.
enum class WholeFrame { Decoded, Damaged, NoMemory };
WholeFrame decode_whole_frame(std::span<const uint8_t> frame, std::span<uint8_t> out);

}  // namespace brindlex
