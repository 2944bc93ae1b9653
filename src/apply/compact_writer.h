// The compact entry writer, the inverse of rebuild_compact_entry: from an
// old image, a new image and the moves that pair them it writes a complete
// compact section (record, header, one zstd frame). The maker and the tests
// make every compact entry through it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "apply/compact_predict.h"
#include "container/compact.h"
#include "container/records.h"

namespace brindlex {

// new[new_pos, new_pos + length) is built from old[old_pos, old_pos +
// length), byte for byte with a difference added. Moves go up in new_pos and
// do not overlap there; in the old image they may lie anywhere. New bytes
// that no move covers are written literally.
struct CompactMove {
  uint32_t new_pos = 0;
  uint32_t old_pos = 0;
  uint32_t length = 0;
};

constexpr uint32_t kNoCopies = 0xFFFFFFFF;

constexpr uint32_t kMostChunkLeast = 1 << 20;

// How the script is coded.
struct CompactCoding {
  int level = 19;             // zstd's compression level
  bool old_prefix = true;     // compress with the old image as the frame's prefix
  bool carry = true;          // ADD runs add with a carry
  // A run of at least this many equal bytes inside a move is a COPY; the
  // rest of the move is one ADD. kNoCopies codes every move as one ADD
  // (zstd takes the long runs of zero differences almost for free, and
  // executables with their many changed addresses code smaller so).
  uint32_t copy_min = 24;
  // A chunk ends once it describes chunk_output new bytes (copies are
  // never cut; adds and inserts are) and holds at least chunk_least bytes
  // of operations, differences and literal bytes: a script with few
  // changes is one chunk, whose head and cut operations would cost more
  // than keeping each chunk's bytes near one another gains (typescript.js
  // one fix apart: 213 bytes in five chunks, 189 in one).
  uint32_t chunk_output = 2 << 20;  // 2 MiB, at most
  uint32_t chunk_least = 4 << 10;   // 4 KiB; at most kMostChunkLeast
  bool long_matches = false;  // zstd's long-distance matcher
  unsigned chain_log = 0;     // zstd's chainLog (its match finder's memory); 0: the level's
  // The operations come first and adds take their differences against
  // predicted addresses (compact_predict.h): the frame then needs an
  // applier that knows prediction. Such a script is not written (the
  // section is empty) when its operations or moves pass kMaxOperations or
  // kMaxMovedPieces.
  bool predicts = false;
  PredictRule prediction;
  // Threads that code the frame (0: the calling thread alone, one frame).
  // From 1 up the work is cut by size alone, so the section is the same for
  // any number of threads; 0 gives another. Without the old image as prefix
  // the frame is cut into zstd's jobs of fixed size, each with tables for
  // its own size (a libzstd without threads codes it as 0 does). With the
  // prefix, content of more than eight parts is coded as frames of
  // part_size content back to back, each against one shared table of the old
  // image (zstd's own jobs after the first would not see the old image).
  unsigned workers = 0;
  uint32_t part_size = 128 << 10;
};

// What went into the frame, for the listing and the measurements.
struct CompactSizes {
  uint64_t control = 0;
  uint64_t diff = 0;
  uint64_t literal = 0;
  uint64_t content = 0;  // the frame's content: the three and the chunk heads
  uint64_t frame = 0;
  uint64_t header = 0;
  uint64_t table_frame = 0;  // the rename table's frame, when there is one
};

// Where the entry's file lies in an installation's tree and what becomes of
// it (the header's operation, path and mode): by default the record's name
// names it and it is patched.
struct CompactTarget {
  uint64_t operation = kCompactPatch;
  std::string path;   // relative, '/'-separated; empty: the record's name
  uint64_t mode = 0;  // permission bits for the new file; 0: none stored
  // With has_base, the old image given to the writer is the old file
  // followed by base_length bytes: the new release of the patch's entry
  // base_entry (counted from 0), which the applier builds first.
  bool has_base = false;
  uint64_t base_entry = 0;
  uint32_t base_length = 0;
  // With has_base: the base is the old release of the file that the later
  // entry base_entry removes (base_length its length), not a new release.
  bool base_is_removed = false;
  // With a rename table (its bytes, write_rename_table), the old image given
  // to the writer is the old file of old_file_length bytes with its words
  // renamed through the table; the section carries the table. Neither a
  // base nor prediction goes with it.
  std::span<const uint8_t> rename_table{};
  uint32_t old_file_length = 0;
};

// fields supplies block_id, new_stamp_offset, old_checksum, times, dates,
// flags, name and the new-release check; the writer sets id, old_length,
// new_length and section_size, and zeros in the classic stream fields.
// Moves that do not fit the images are cut to them. Empty when the images
// are 4 GiB or larger, the section would be, or zstd fails.
std::vector<uint8_t> write_compact_section(std::span<const uint8_t> old_image,
                                           std::span<const uint8_t> new_image,
                                           const std::vector<CompactMove>& moves,
                                           const CompactCoding& coding, const PatchEntry& fields,
                                           CompactSizes* sizes = nullptr,
                                           const CompactTarget& target = {});

// The section of an entry that removes the file at path when it is
// old_image: the record (old_length and the CRC-32 of old_image in the check
// tag; fields supplies old_checksum, name, dates and times) and a header
// without a frame.
std::vector<uint8_t> write_remove_section(std::span<const uint8_t> old_image,
                                          const PatchEntry& fields, const std::string& path);

// The section of an entry that makes (kCompactMakeDir, with mode) or removes
// (kCompactRemoveDir) the directory at path: the record (both lengths 0, the
// check tag with a CRC of 0; fields supplies the name and dates) and a
// header without a frame.
std::vector<uint8_t> write_directory_section(const PatchEntry& fields, const std::string& path,
                                             uint64_t operation, uint64_t mode = 0);

}  // namespace brindlex
