/*
 * Pins the on-disk byte layout of the patch trailer and entry records by comparing written records
 * with literal bytes, so a matching mistake in reader and writer cannot hide behind a round trip.
 */
#include "container/records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brindlex {
namespace {

// The length sits in the last four bytes, low byte first: 6A 48 03 00 is 0x0003486A, or 215146.
TEST(Records, TrailerOfTheWorkedExampleReadsAndWritesBack) {
  const uint8_t bytes[14] = {0x00, 0x83, 0x50, 0, 0, 0, 0, 0, 0, 0, 0x6A, 0x48, 0x03, 0x00};
  BlockTrailer t = read_trailer(bytes);
  EXPECT_EQ(t.signature, kTrailerSignature);
  EXPECT_EQ(t.kind, kTrailerKind);
  EXPECT_EQ(t.length, 215146u);
  uint8_t out[14];
  write_trailer(t, out);
  EXPECT_EQ(0, memcmp(out, bytes, 14));
}

// The name fills bytes 50 to 61 and the reserved bytes follow at 62 to 67. Writing the reread
// entry again exposes a set field that the reader drops or takes from the wrong offset.
TEST(Records, EntryFieldsLieAtTheirOffsets) {
  PatchEntry e;
  e.section_size = 215132;
  e.old_length = 1617060;
  e.new_stamp_offset = 0xFFE8BA07;
  e.old_checksum = 0xB2BE;
  e.escape_threshold = 2;
  e.flags = 0x000F;
  e.name = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '.', 'E', 'X', 'E'};
  e.reserved = {1, 2, 3, 4, 5, 6};
  uint8_t b[kEntrySize];
  write_entry(e, b);
  const uint8_t head[8] = {0x77, 0x66, 0x00, 0x00, 0x5C, 0x48, 0x03, 0x00};
  EXPECT_EQ(0, memcmp(b, head, 8));
  EXPECT_EQ(b[32], 0x07);
  EXPECT_EQ(b[35], 0xFF);
  EXPECT_EQ(b[36], 0xBE);
  EXPECT_EQ(b[50], 'A');
  EXPECT_EQ(b[61], 'E');
  EXPECT_EQ(b[67], 6);
  PatchEntry back = read_entry(b);
  uint8_t again[kEntrySize];
  write_entry(back, again);
  EXPECT_EQ(0, memcmp(b, again, kEntrySize));
}

}  // namespace
}  // namespace brindlex

namespace brindlex {
namespace {

// The tag 43 32 at bytes 62 and 63 marks the check as present, and the CRC follows at 64, low byte
// first. A fresh entry lacks the tag and so reports no check.
TEST(Records, NewReleaseCheckLivesInTheReservedBytes) {
  PatchEntry e;
  EXPECT_FALSE(entry_has_new_crc(e));
  set_entry_new_crc(e, 0xCBF43926);
  EXPECT_TRUE(entry_has_new_crc(e));
  EXPECT_EQ(entry_new_crc(e), 0xCBF43926u);
  uint8_t b[kEntrySize];
  write_entry(e, b);
  const uint8_t tail[6] = {0x43, 0x32, 0x26, 0x39, 0xF4, 0xCB};
  EXPECT_EQ(0, memcmp(b + 62, tail, 6));
}

}  // namespace
}  // namespace brindlex
