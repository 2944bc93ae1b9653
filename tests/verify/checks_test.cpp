/*
 * Pins down the checks that compare a file with a patch entry: its date and time, length, checksum
 * and the CRC of the new release. Most tests walk a table of cases whose text names the one that
 * failed. Images are built in memory, and block() and concat() put blocks with trailers behind a
 * release, so that carried data can be told from a wrong length.
 */
#include "verify/checks.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "verify/crc32.h"

namespace brindlex {
namespace {

using testing::Bytes;

PatchEntry entry_dated(uint16_t date, uint16_t time) {
  PatchEntry e;
  e.old_date = date;
  e.old_time = time;
  return e;
}

TEST(CompareTime, TheOptionTheMissingDateAndTheTwoSecondUnit) {
  const uint16_t date = (44 << 9) | (3 << 5) | 14;  // 2024-03-14
  // Seconds are stored in units of two, so 7 means 14 seconds and exact + 1 below is the smallest
  // possible difference.
  const uint16_t time = (10 << 11) | (30 << 5) | 7;  // 10:30:14
  const FileDateTime exact = make_file_date_time(date, time);
  // Ignoring the time wins even over an unreadable file date. An entry with date and time both
  // zero also skips the comparison, but a zero date with a nonzero time is still compared.
  struct Case {
    const char* what;
    PatchEntry entry;
    std::optional<FileDateTime> file;
    bool ignore;
    TimeVerdict expected;
  } cases[] = {
      {"equal", entry_dated(date, time), exact, false, TimeVerdict::Equal},
      {"two seconds later", entry_dated(date, time), exact + 1, false, TimeVerdict::Differs},
      {"another day", entry_dated(date, time), make_file_date_time(date + 1, time), false,
       TimeVerdict::Differs},
      {"option i", entry_dated(date, time), exact + 1, true, TimeVerdict::NotMade},
      {"no recorded date", entry_dated(0, 0), exact + 1, false, TimeVerdict::NotMade},
      {"only the date zero", entry_dated(0, time), make_file_date_time(0, time) + 1, false,
       TimeVerdict::Differs},
      {"unreadable file date", entry_dated(date, time), std::nullopt, false, TimeVerdict::Differs},
      {"unreadable, option i", entry_dated(date, time), std::nullopt, true, TimeVerdict::NotMade},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_time(c.entry, c.file, c.ignore), c.expected) << c.what;
}

// A block of body_size bytes (filled with fill) and its trailer.
Bytes block(size_t body_size, uint8_t fill, uint32_t length_delta = 0) {
  Bytes b(body_size, fill);
  BlockTrailer t;
  // The recorded length includes the trailer, so a body of 50 gives 64. A length_delta of 1 makes
  // the trailer claim a byte that lies before the block.
  t.length = static_cast<uint32_t>(body_size + kTrailerSize) + length_delta;
  uint8_t raw[kTrailerSize];
  write_trailer(t, raw);
  b.insert(b.end(), raw, raw + kTrailerSize);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(CheckLength, ExactOrFollowedByWholeBlocks) {
  const Bytes old = testing::random_bytes(300, 1);
  // Extra bytes pass only when whole blocks account for all of them: bodies of 50 and 7 carry 64 +
  // 21 = 85. A block claiming 65 bytes would start inside the old release, and a stray byte in
  // front of a block leaves a gap; both fail with a tail of 0.
  struct Case {
    const char* what;
    Bytes image;
    bool passed;
    uint32_t tail;
  } cases[] = {
      {"exact", old, true, 0},
      {"one byte longer", concat({old, {0x00}}), false, 0},
      {"one byte shorter", Bytes(old.begin(), old.end() - 1), false, 0},
      {"one block", concat({old, block(50, 0xAA)}), true, 64},
      {"two blocks", concat({old, block(50, 0xAA), block(7, 0xBB)}), true, 64 + 21},
      {"a block reaching past the old length", concat({old, block(50, 0xAA, 1)}), false, 0},
      {"a block stopping short of it", concat({old, {0x01}, block(50, 0xAA)}), false, 0},
  };
  for (const Case& c : cases) {
    StreamPtr image = open_memory(c.image);
    const LengthVerdict v = check_length(*image, static_cast<uint32_t>(old.size()));
    EXPECT_EQ(v.passed, c.passed) << c.what;
    EXPECT_EQ(v.carried_tail, c.tail) << c.what;
  }
}

TEST(CheckLength, AnEmptyOldRelease) {
  StreamPtr empty = open_memory();
  EXPECT_TRUE(check_length(*empty, 0).passed);
  StreamPtr blocks = open_memory(block(10, 0x11));
  const LengthVerdict v = check_length(*blocks, 0);
  EXPECT_TRUE(v.passed);
  EXPECT_EQ(v.carried_tail, 24u);
}

class CompareChecksum : public ::testing::Test {
 protected:
  void SetUp() override { capture_console(&err_, nullptr); }
  void TearDown() override { capture_console(nullptr, nullptr); }
  std::string err_;
};

TEST_F(CompareChecksum, SumsOnlyTheOldReleaseAndReportsTheStamp) {
  // "A", the marker, a stamp body: the worked example sums to 368.
  Bytes old = {0x41, 0x2D, 0x63, 0x25, 0x37, 0x23, 0x01};
  // These 36 bytes are left out of the sum, and the marker's last byte 0x23 counts as 0x40: 65 +
  // 45 + 99 + 37 + 55 + 64 + 1 + 2 = 368.
  old.insert(old.end(), 36, 0xFF);
  old.push_back(0x02);
  PatchEntry e;
  e.old_length = static_cast<uint32_t>(old.size());
  e.old_checksum = 368;

  // The carried tail behind the old release is no part of the sum.
  StreamPtr image = open_memory(concat({old, block(20, 0x77)}));
  // Starting away from 0 shows that the check rewinds the stream itself.
  seek_stream(*image, 5);
  // The temporary buffer lives until the call returns. At 7 bytes it splits the 44-byte release
  // into pieces, the first ending just before the left-out bytes.
  const ChecksumVerdict v = compare_checksum(*image, e, std::vector<uint8_t>(7).data(), 7);
  EXPECT_TRUE(v.matches);
  EXPECT_EQ(v.stamp_offset, 1u);
  EXPECT_EQ(tell_stream(*image), 0u);
  EXPECT_EQ(err_.substr(err_.size() - 2), "\r\n");

  e.old_checksum = 369;
  EXPECT_FALSE(compare_checksum(*image, e, std::vector<uint8_t>(64).data(), 64).matches);
}

TEST(IsNewRelease, LengthAndCrcOfTheNewRelease) {
  const Bytes fresh = testing::random_bytes(2500, 3);
  PatchEntry checked;
  checked.new_length = static_cast<uint32_t>(fresh.size());
  set_entry_new_crc(checked, crc32_update(0, fresh.data(), fresh.size()));
  PatchEntry unchecked = checked;
  // Clearing reserved removes the recorded CRC; without it is_new_release answers false even for
  // the right file.
  unchecked.reserved = {};
  Bytes one_byte_off = fresh;
  // Changes the very last byte, so a check that skipped the final, shorter piece would be caught.
  one_byte_off[2499] ^= 1;
  struct Case {
    const char* what;
    Bytes file;
    const PatchEntry* entry;
    bool is_new;
  } cases[] = {
      {"the new release", fresh, &checked, true},
      {"followed by a whole block", concat({fresh, block(30, 0x55)}), &checked, true},
      {"one byte differs", one_byte_off, &checked, false},
      {"one byte longer", concat({fresh, {0x00}}), &checked, false},
      {"one byte shorter", Bytes(fresh.begin(), fresh.end() - 1), &checked, false},
      {"an entry without the check", fresh, &unchecked, false},
  };
  std::vector<uint8_t> buffer(1000);  // the file is read in three pieces
  for (const Case& c : cases) {
    StreamPtr file = open_memory(c.file);
    seek_stream(*file, 17);
    EXPECT_EQ(is_new_release(*file, *c.entry, buffer.data(), buffer.size()), c.is_new) << c.what;
    EXPECT_EQ(tell_stream(*file), 0u) << c.what;
    // The exact test a removal makes: no appended blocks either.
    StreamPtr again = open_memory(c.file);
    // The CRC comes from checked in every row, so the entry without one still expects true here,
    // while the file with a block behind it now expects false.
    EXPECT_EQ(has_crc(*again, c.entry->new_length, entry_new_crc(checked), buffer.data(),
                      buffer.size()),
              c.file == fresh)
        << c.what;
  }
}

TEST(FitsFormat, FourGibibytesIsTooLong) {
  EXPECT_TRUE(fits_format(0));
  EXPECT_TRUE(fits_format(0xFFFFFFFFu));
  // The first length that no longer fits in 32 bits; the shift needs a 64-bit operand to reach it.
  EXPECT_FALSE(fits_format(uint64_t{1} << 32));
}

}  // namespace
}  // namespace brindlex
