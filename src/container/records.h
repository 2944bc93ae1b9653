// The two records of the patch container, read and written field by field
// in little-endian order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brindlex {

// ---------------------------------------------------------------- trailer

constexpr size_t kTrailerSize = 14;         // the trailer's length counts these 14 bytes
constexpr uint16_t kTrailerSignature = 0x8300;  // bytes 00 83: begins every block trailer
constexpr uint8_t kTrailerKind = 0x50;      // 'P': the trailer of a usable last block
constexpr uint16_t kPatchBlockId = 0x6677;  // bytes 77 66: a block holding patch entries
constexpr uint16_t kExecutableBlockId = 0x5A4D;  // bytes "MZ": an executable image

// Closes every block appended behind an executable image.
struct BlockTrailer {
  uint16_t signature = kTrailerSignature;   // offset 0
  uint8_t kind = kTrailerKind;              // offset 2
  std::array<uint8_t, 7> reserved{};        // offset 3, written back as read
  uint32_t length = 0;                      // offset 10: whole block, trailer included
};

BlockTrailer read_trailer(const uint8_t* bytes);       // 14 bytes
void write_trailer(const BlockTrailer& t, uint8_t* bytes);

// ---------------------------------------------------------------- entry

constexpr size_t kEntrySize = 68;           // the record that begins every entry section
constexpr uint16_t kEntryId = 0x6677;       // bytes 77 66: a classic entry (control and delta streams)
constexpr uint16_t kCompactEntryId = 0x6678;  // bytes 78 66: a compact entry (a header and one zstd
                                              // frame); an applier that knows only classic
                                              // entries refuses the patch
constexpr uint16_t kFlagCarryStamp = 0x0008;  // flags bit 3: carry the stamp block over
constexpr size_t kNameSize = 12;            // 8.3 name, NUL-filled; 12 characters carry no NUL
constexpr size_t kMaxEntries = 99;             // in a patch of classic entries only
constexpr size_t kMaxCompactPatchEntries = 65535;  // in a patch with a compact entry: a whole
                                                   // installation tree can change more files

struct PatchEntry {
  uint16_t id = kEntryId;          // 0
  uint16_t block_id = 0;           // 2: 0 = whole file, else the block id patched
  uint32_t section_size = 0;       // 4: record + control stream + delta stream
  uint32_t old_length = 0;         // 8
  uint32_t new_length = 0;         // 12
  uint32_t control_size = 0;       // 16
  uint32_t decode_count = 0;       // 20: 68 + units taken from both streams
  uint32_t control_counter = 0;    // 24
  uint32_t delta_counter = 0;      // 28
  uint32_t new_stamp_offset = 0;   // 32: complement of the stamp's offset in the new file
  uint16_t old_checksum = 0;       // 36
  uint16_t escape_threshold = 0;   // 38: signed when compared
  uint16_t old_time = 0;           // 40
  uint16_t old_date = 0;           // 42
  uint16_t new_time = 0;           // 44
  uint16_t new_date = 0;           // 46
  uint16_t flags = 0;              // 48
  std::array<uint8_t, kNameSize> name{};  // 50
  std::array<uint8_t, 6> reserved{};      // 62
};

inline bool is_compact(const PatchEntry& e) { return e.id == kCompactEntryId; }

PatchEntry read_entry(const uint8_t* bytes);           // 68 bytes
void write_entry(const PatchEntry& e, uint8_t* bytes);

// The check of the new release, kept in the six reserved bytes: the tag
// "C2" (bytes 43 32) at offset 62, then the CRC-32 of the first new_length
// bytes that the rebuild writes, little-endian, at offset 64. Patches made
// without it carry zeros there and are applied unchecked.
constexpr uint8_t kNewCrcTag[2] = {0x43, 0x32};
bool entry_has_new_crc(const PatchEntry& e);
uint32_t entry_new_crc(const PatchEntry& e);
void set_entry_new_crc(PatchEntry& e, uint32_t crc);

}  // namespace brindlex
