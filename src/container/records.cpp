/*
 * Maps the trailer and entry records between raw bytes and structs. Numbers pass through bytewise
 * helpers at fixed offsets, so the format depends on neither the host's byte order nor the
 * structs' padding. Nothing is validated here: signatures, ids and lengths are the callers' to
 * test, and buffers must hold a whole record. Each reader mirrors its writer, so a change of
 * offset has to be made in both.
 */
#include "container/records.h"

namespace brindlex {
namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
  // fit a signed int. The bytes 78 56 34 12 give 0x12345678.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

BlockTrailer read_trailer(const uint8_t* bytes) {
  BlockTrailer t;
  t.signature = get16(bytes + 0);
  t.kind = bytes[2];
  for (size_t i = 0; i < t.reserved.size(); ++i) t.reserved[i] = bytes[3 + i];
  t.length = get32(bytes + 10);
  return t;
}

void write_trailer(const BlockTrailer& t, uint8_t* bytes) {
  put16(bytes + 0, t.signature);
  bytes[2] = t.kind;
  for (size_t i = 0; i < t.reserved.size(); ++i) bytes[3 + i] = t.reserved[i];
  put32(bytes + 10, t.length);
}

PatchEntry read_entry(const uint8_t* bytes) {
  PatchEntry e;
  e.id = get16(bytes + 0);
  e.block_id = get16(bytes + 2);
  e.section_size = get32(bytes + 4);
  e.old_length = get32(bytes + 8);
  e.new_length = get32(bytes + 12);
  e.control_size = get32(bytes + 16);
  e.decode_count = get32(bytes + 20);
  e.control_counter = get32(bytes + 24);
  e.delta_counter = get32(bytes + 28);
  e.new_stamp_offset = get32(bytes + 32);
  e.old_checksum = get16(bytes + 36);
  e.escape_threshold = get16(bytes + 38);
  e.old_time = get16(bytes + 40);
  e.old_date = get16(bytes + 42);
  e.new_time = get16(bytes + 44);
  e.new_date = get16(bytes + 46);
  e.flags = get16(bytes + 48);
  // All 12 bytes are copied, including any behind a NUL, so the name survives a round trip
  // unchanged. It ends at 62, where the six reserved bytes complete the 68.
  for (size_t i = 0; i < kNameSize; ++i) e.name[i] = bytes[50 + i];
  for (size_t i = 0; i < e.reserved.size(); ++i) e.reserved[i] = bytes[62 + i];
  return e;
}

void write_entry(const PatchEntry& e, uint8_t* bytes) {
  put16(bytes + 0, e.id);
  put16(bytes + 2, e.block_id);
  put32(bytes + 4, e.section_size);
  put32(bytes + 8, e.old_length);
  put32(bytes + 12, e.new_length);
  put32(bytes + 16, e.control_size);
  put32(bytes + 20, e.decode_count);
  put32(bytes + 24, e.control_counter);
  put32(bytes + 28, e.delta_counter);
  put32(bytes + 32, e.new_stamp_offset);
  put16(bytes + 36, e.old_checksum);
  put16(bytes + 38, e.escape_threshold);
  put16(bytes + 40, e.old_time);
  put16(bytes + 42, e.old_date);
  put16(bytes + 44, e.new_time);
  put16(bytes + 46, e.new_date);
  put16(bytes + 48, e.flags);
  for (size_t i = 0; i < kNameSize; ++i) bytes[50 + i] = e.name[i];
  for (size_t i = 0; i < e.reserved.size(); ++i) bytes[62 + i] = e.reserved[i];
}

// Only the two tag bytes decide, so a stored CRC of 0 still counts as present.
bool entry_has_new_crc(const PatchEntry& e) {
  return e.reserved[0] == kNewCrcTag[0] && e.reserved[1] == kNewCrcTag[1];
}

// Returns the four bytes behind the tag whatever the tag holds; entry_has_new_crc tells whether
// they mean anything.
uint32_t entry_new_crc(const PatchEntry& e) { return get32(e.reserved.data() + 2); }

// Overwrites all six reserved bytes, two of tag and four of CRC, in the struct alone; write_entry
// must follow for them to reach the record's bytes.
void set_entry_new_crc(PatchEntry& e, uint32_t crc) {
  e.reserved[0] = kNewCrcTag[0];
  e.reserved[1] = kNewCrcTag[1];
  put32(e.reserved.data() + 2, crc);
}

}  // namespace brindlex
