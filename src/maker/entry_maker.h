// Making one entry section: the checksum and stamp block of the old image,
// the edit script, the escape threshold that codes smallest, and the proof
// that the section rebuilds the new image exactly. Works on images in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apply/compact_writer.h"
#include "container/records.h"
#include "maker/compact_matcher.h"
#include "maker/diff_engine.h"

namespace brindlex {

struct EntryRequest {
  std::span<const uint8_t> old_image;  // the old file, or the old block's body
  std::span<const uint8_t> new_image;
  // block_id, name, dates and times, as they are to be stored; everything
  // else is filled in.
  PatchEntry fields;
  bool find_stamp = true;  // carry the stamp block over when the old image has one
  // Compact entries: the path in the tree, the operation (a new file has an
  // empty old image) and the permission bits stored; with target.has_base,
  // base_image is the new release of the entry target.base_entry, which
  // follows old_image in the entry's old image.
  CompactTarget target{};
  std::span<const uint8_t> base_image{};
};

enum class MakeStage { Indexing, Scanning, Coding, Checking };

struct MakeOptions {
  // A classic entry (control and delta streams), which every applier reads;
  // else a compact one (an edit script in a zstd frame).
  bool classic = false;
  DiffOptions diff;
  MatchOptions match;    // compact entries
  CompactCoding coding;
  // copy_min values tried for a compact entry at trial_level; the smallest
  // is coded again at coding.level. Text codes smaller with copies,
  // executables without.
  std::vector<uint32_t> copy_mins = {24, kNoCopies};
  int trial_level = 9;
  // Executables (ELF, PE) are also tried with their addresses predicted,
  // which only an applier that knows prediction reads.
  bool predict = true;
  // Text is also tried with the old image's short words renamed as the new
  // release renamed them (renames.h), which only an applier that knows
  // renamed images reads; tried where at least kMinRenames names changed.
  bool rename = true;
  // Escape thresholds tried; the one that codes smallest is kept.
  // Higher thresholds win only on text with scattered small edits, by a few
  // bytes, and each one tried holds its own section while it is coded.
  std::vector<int16_t> thresholds = {0, 1, 2, 3, 4};
  std::function<void(MakeStage stage, uint64_t done, uint64_t total)> progress;
};

enum class StampUse {
  None,       // the old image has no stamp block, or it was not asked for
  Carried,    // flags bit 3 set, new_stamp_offset from the new image's marker
  NotInNew,   // the old image has one, the new image does not: nothing carried
  OutOfNew,   // the new image's marker lies too near its end for the whole block
};

enum class MakeStatus {
  Made,
  TooLarge,     // an image of 4 GiB or more, or a section the format cannot size
  NotRebuilt,   // the section did not rebuild the new image (never written)
  StampUnsafe,  // rebuilt bytes (outside a carried new stamp block) would depend
                // on the old stamp block's installation-specific bytes
};

struct MadeEntry {
  MakeStatus status = MakeStatus::Made;
  StampUse stamp = StampUse::None;
  bool old_has_stamp = false;     // the applier's checksum leaves part of it out
  uint32_t old_stamp_offset = 0;
  uint32_t new_stamp_offset = 0;  // as an offset, not complemented
  PatchEntry entry;               // the record as written
  std::vector<uint8_t> section;   // record and both streams, or record, header and frame
  CompactSizes compact;           // what a compact entry's frame holds
  uint64_t renames = 0;           // pairs in the rename table (0: the old image is not renamed)
};

constexpr size_t kMinRenames = 8;

MadeEntry make_entry(const EntryRequest& request, const MakeOptions& options);
MadeEntry make_entry(const EntryRequest& request);  // with the default options

// The section of an entry that removes the file at path when it is
// old_image (fields supplies name, dates and times).
MadeEntry make_remove_entry(std::span<const uint8_t> old_image, const PatchEntry& fields,
                            const std::string& path);

// Rebuilds the new image from section (classic or compact) and old_image in
// memory, as the applier would (with base, the base entry's new release
// behind it), and compares it with new_image.
bool section_rebuilds(std::span<const uint8_t> section, std::span<const uint8_t> old_image,
                      std::span<const uint8_t> new_image,
                      std::optional<std::span<const uint8_t>> base = std::nullopt);

// The checksum of an old image and where its stamp block lies (0: none), by
// the applier's rules.
struct ImageChecksum {
  uint16_t sum = 0;
  bool has_stamp = false;
  uint32_t stamp_offset = 0;  // 0 also for a stamp block at the start, which is never carried
};
ImageChecksum image_checksum(std::span<const uint8_t> image);

}  // namespace brindlex
