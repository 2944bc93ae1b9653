// The compact entry section: behind the 68-byte record a small header, then
// one zstd frame whose content is the edit script in chunks. Numbers in the
// header and the script are varints: seven bits a byte, low bits first, the
// top bit set on every byte but the last (at most ten bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/records.h"
#include "container/rename_table.h"
#include "platform/platform.h"

namespace brindlex {

// What a compact entry does to its target.
constexpr uint64_t kCompactPatch = 0;   // rebuild the new image from the old one
constexpr uint64_t kCompactCreate = 1;  // make a file that does not exist yet: the new image
                                        // from nothing (old_length 0)
constexpr uint64_t kCompactRemove = 2;  // delete the old release: no frame, and the check tag
                                        // holds the CRC-32 of the old file's old_length bytes
constexpr uint64_t kCompactMakeDir = 3;    // make the directory (and those above it) where it is
                                           // missing: no frame, both lengths 0
constexpr uint64_t kCompactRemoveDir = 4;  // remove the directory once the run has removed its
                                           // files, when it is empty: no frame, both lengths 0
constexpr uint64_t kCompactPack = 5;  // packed entries: the frame holds whole compact sections
                                      // of a tree patch back to back (apply/packed.h)

// Header flags.
constexpr uint64_t kFrameUsesOld = 1;  // the frame was compressed with the old image as its
                                       // prefix: its matches may reach into the old bytes
constexpr uint64_t kAddCarries = 2;    // an ADD run adds with a carry from byte to byte
constexpr uint64_t kHasBase = 8;       // the old image goes on with the new release of an
                                       // earlier entry of the patch (base_entry)
constexpr uint64_t kPredicts = 4;      // the script's operations come first, and adds take their
                                       // differences against predicted addresses
constexpr uint64_t kRenamed = 16;      // the script reads the old image with its words renamed
                                       // through the table that precedes the frame
constexpr uint64_t kFramesInParts = 32;  // with kFrameUsesOld: the content is coded as frames
                                         // back to back, each with the old image as its prefix
                                         // (and only that: not the frames before it)
constexpr uint64_t kBaseIsRemoved = 64;  // with kHasBase: the base is not a new release but the
                                         // old release of the file that the later entry
                                         // base_entry removes (a file moved or renamed)
constexpr uint64_t kMagicless = 128;  // the script's frames are in zstd's magicless format:
                                      // each frame header without the 4-byte magic number
constexpr uint64_t kKnownFlags = kFrameUsesOld | kAddCarries | kPredicts | kHasBase | kRenamed |
                                 kFramesInParts | kBaseIsRemoved | kMagicless;

// What an entry with kPredicts predicts (its header's `prediction`).
constexpr uint64_t kPredictBranch = 1;    // call/jmp rel32 (E8, E9), jcc rel32 (0F 80 to 0F 8F)
constexpr uint64_t kPredictRip = 2;       // RIP-relative operands without an immediate
constexpr uint64_t kPredictAbsolute = 4;  // 64-bit absolute addresses at 8-aligned old positions
constexpr uint64_t kKnownPredictions = kPredictBranch | kPredictRip | kPredictAbsolute;

// Where an image's bytes lie when it runs: length bytes from file_offset on
// are loaded at address.
struct LoadedRange {
  uint64_t file_offset = 0;
  uint64_t address = 0;
  uint64_t length = 0;
};
constexpr size_t kMaxLoadedRanges = 64;  // in each image's layout

// A predicting script's operations (they come first, all of them) and the
// stretches they read from the old image, at most. Together with a chunk
// they keep the rebuild's memory below 8 MiB besides the old image and
// zstd's window.
constexpr uint64_t kMaxOperations = 2 << 20;
constexpr uint64_t kMaxMovedPieces = 1 << 17;

constexpr size_t kMaxVarint = 10;
constexpr size_t kMaxCompactHeader = 8192;  // header_size beyond this is damaged
constexpr size_t kMaxStoredPath = 4096;

// The header, in field order. header_size counts every byte of the header,
// its own varint included; a reader skips fields it does not know that lie
// before header_size, and refuses a header whose known fields do not fit.
struct CompactHeader {
  uint64_t operation = kCompactPatch;
  std::string path;          // empty: the record's 12-byte name names the target
  uint64_t mode = 0;         // permission bits stored for the new file; 0: none
  uint64_t flags = 0;
  uint64_t content_size = 0; // bytes the frame decodes to
  // With kHasBase: the entry (counted from 0 in the patch) whose new
  // release follows the old file's bytes in the old image; with
  // kBaseIsRemoved too, the later entry whose removed file's old release
  // follows them.
  uint64_t base_entry = 0;
  // With kPredicts: what is predicted, and the two images' layouts
  // (ascending and disjoint; empty: addresses are file offsets).
  uint64_t prediction = 0;
  std::vector<LoadedRange> old_layout;
  std::vector<LoadedRange> new_layout;
  // With kRenamed: the length of the renamed old image, and the rename
  // table's decoded and coded sizes (its zstd frame lies between the header
  // and the script's frame).
  uint64_t renamed_length = 0;
  uint64_t table_size = 0;
  uint64_t table_frame_size = 0;
};

void put_varint(std::vector<uint8_t>& out, uint64_t value);
// Reads a varint at pos; none when the bytes end first or it is longer than
// ten bytes or overflows 64 bits.
std::optional<uint64_t> get_varint(std::span<const uint8_t> bytes, size_t& pos);

std::vector<uint8_t> write_compact_header(const CompactHeader& header);

enum class HeaderStatus {
  Ok,
  NeedMore,  // the bytes end before header_size; `size` tells how many the header takes
  Damaged,   // header_size does not fit, a field runs past it, an unknown flag
};
// Parses bytes from the header's first byte. With Ok, size is header_size.
HeaderStatus read_compact_header(std::span<const uint8_t> bytes, CompactHeader& header,
                                 size_t& size);

// The header of the compact entry whose section begins at section_pos in
// patch (its record already read into entry), and its header_size; none
// when it cannot be read, is damaged or does not fit in the section. The
// stream is left at an unspecified position.
std::optional<CompactHeader> read_header_at(Stream& patch, uint64_t section_pos,
                                            const PatchEntry& entry, size_t* header_size = nullptr);

// The edit script, inside the frame's content: chunks back to back, each
//   varint control_length, varint diff_length, varint literal_length,
//   control_length bytes of operations, diff_length bytes of differences,
//   literal_length bytes of literal new bytes.
// With kPredicts the whole script's operations come first (varint
// operations_length, then the operations), and the chunks hold only
// differences and literal bytes (varint diff_length, varint literal_length,
// then the bytes); each add and insert takes its bytes from one chunk, the
// next one when the last is used up.
// Operations are varints v, with the kind in v & 3 and n = v >> 2:
enum CompactOp : uint8_t {
  OP_COPY = 0,    // n old bytes from the old cursor, unchanged
  OP_ADD = 1,     // n old bytes, each with the next difference byte added
  OP_INSERT = 2,  // n literal bytes
  OP_SEEK = 3,    // move the old cursor by a signed distance, n zigzag-coded
};
constexpr uint64_t kMaxChunk = 4 << 20;  // a chunk's three parts together, at most

inline uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t unzigzag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

}  // namespace brindlex
