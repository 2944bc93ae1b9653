#include "container/entry_table.h"

#include <optional>

namespace brindlex {
namespace {

// The first three bytes of a block trailer: in an appended block the
// trailer follows the last section and ends the table.
bool is_trailer_head(const uint8_t* bytes) {
  return (bytes[0] | (bytes[1] << 8)) == kTrailerSignature && bytes[2] == kTrailerKind;
}

// Walks the sections from start, filling table. Positions are 64-bit, so a
// huge section_size carries the position past the end (which ends the
// table) instead of wrapping back into it.
TableStatus read_records(Stream& source, uint64_t start, EntryKinds kinds,
                         std::vector<PatchEntry>& table) {
  auto known_id = [kinds](uint16_t id) {
    return id == kEntryId || (kinds == EntryKinds::All && id == kCompactEntryId);
  };
  std::optional<uint64_t> length = file_length(source);
  if (!length) return TableStatus::ReadError;
  // Sections in a block behind a program image stop before its 14-byte
  // trailer; a separate patch file is sections up to its end.
  uint64_t end = *length;
  if (start != 0) end = end >= kTrailerSize ? end - kTrailerSize : 0;

  uint64_t pos = start;
  bool compact = false;
  while (pos < end) {
    uint8_t bytes[kEntrySize];
    if (!seek_stream(source, pos)) return TableStatus::ReadError;
    const size_t got = read_block(source, bytes, sizeof bytes);
    if (stream_error(source)) return TableStatus::ReadError;
    // The id is tested before the record's size: a separate patch file
    // that ends in a trailer has a wrong id, and in a block the trailer
    // (followed by fewer than 54 bytes of 0x1A) is shorter than a record.
    if (got >= 2 && !known_id(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)))) {
      if (start != 0 && got >= 3 && is_trailer_head(bytes)) break;
      return TableStatus::InvalidId;
    }
    if (got < kEntrySize) return TableStatus::CutShort;
    const PatchEntry entry = read_entry(bytes);
    pos += entry.section_size;
    compact = compact || entry.id == kCompactEntryId;
    if (table.size() == (compact ? kMaxCompactPatchEntries : kMaxEntries))
      return TableStatus::TooManyHeaders;
    table.push_back(entry);
  }
  return TableStatus::Ok;
}

}  // namespace

std::string_view table_status_message(TableStatus status) {
  switch (status) {
    case TableStatus::Ok: return "";
    case TableStatus::InvalidId: return "Brindlex:  invalid id encounterd\r\n";
    case TableStatus::TooManyHeaders: return "Brindlex:  too many headers\r\n";
    case TableStatus::CutShort: return "Brindlex: patch data cut short\r\n";
    case TableStatus::ReadError: return "Brindlex: error reading patch data\r\n";
  }
  return "";
}

TableStatus read_entry_table(Stream& source, std::vector<PatchEntry>& table, EntryKinds kinds) {
  table.clear();
  table.reserve(kMaxEntries);
  const uint64_t start = tell_stream(source);
  TableStatus status = read_records(source, start, kinds, table);
  // The driver takes the position after the call as the first section's.
  if (!seek_stream(source, start) && status == TableStatus::Ok) status = TableStatus::ReadError;
  if (status != TableStatus::Ok) table.clear();
  return status;
}

}  // namespace brindlex
