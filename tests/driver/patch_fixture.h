// Patches for the driver's and the binary's tests, made with the entry
// writer, and the dates the tests give files and read back, computed with
// the C library in UTC (the tests set TZ=UTC) rather than by the code under
// test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apply/compact_writer.h"
#include "apply/entry_writer.h"
#include "support/test_support.h"

namespace brindlex::testing {

// The dates patches give the files they make: 2025-06-01 12:00:10.
constexpr uint16_t kNewDate = (45 << 9) | (6 << 5) | 1;
constexpr uint16_t kNewTime = (12 << 11) | (0 << 5) | 5;
// The date of old releases in the tests: 2024-03-14 10:30:14.
constexpr uint16_t kOldDate = (44 << 9) | (3 << 5) | 14;
constexpr uint16_t kOldTime = (10 << 11) | (30 << 5) | 7;

struct EntrySpec {
  std::string name{};                // stored name; empty for none
  Bytes old_image{};
  Bytes new_image{};
  EditScript script{};               // empty: one Align op over the new image
  uint16_t block_id = 0;
  uint16_t old_date = 0;             // both 0: no time comparison
  uint16_t old_time = 0;
  uint16_t new_date = kNewDate;
  uint16_t new_time = kNewTime;
  uint16_t flags = 0;
  std::optional<uint32_t> stamp_in_new{};  // where the stamp block goes in the new image
  int16_t escape_threshold = 2;
  bool new_crc = false;              // carry the check of the new release
  // A compact entry (always with the check) of these moves; empty: one move
  // over the whole old image.
  bool compact = false;
  std::vector<CompactMove> moves{};
  // Compact: its path, operation and mode. With target.has_base, old_image
  // is the old file followed by target.base_length bytes of the base
  // entry's new release, and the checksum is the old file's.
  CompactTarget target{};
};

// The 16-bit checksum by its definition, stamp block left out.
uint16_t checksum_of(const Bytes& data);

Bytes make_section(const EntrySpec& spec);
// The sections back to back: a separate patch file.
Bytes make_patch(const std::vector<EntrySpec>& specs);
// data followed by one block: body, then its 14-byte trailer.
Bytes with_block(Bytes data, const Bytes& body, uint8_t kind = 0x50);

// The modification time as DOS date and time, and setting it from them.
std::pair<uint16_t, uint16_t> dos_date_time_of(const std::string& path);
void set_dos_date_time(const std::string& path, uint16_t date, uint16_t time);
uint32_t mode_of(const std::string& path);

}  // namespace brindlex::testing
