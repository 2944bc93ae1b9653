#include "container/entry_table.h"

#include <gtest/gtest.h>

#include "container/chain.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::Bytes;

constexpr uint32_t kImageSize = 100;

// An entry section of size bytes whose record carries tag as old_length.
Bytes section(uint32_t section_size, uint32_t tag, uint32_t stored_size = 0,
              uint16_t id = kEntryId) {
  PatchEntry e;
  e.id = id;
  e.section_size = stored_size ? stored_size : section_size;
  e.old_length = tag;
  Bytes b(std::max<uint32_t>(section_size, kEntrySize), 0x5A);
  write_entry(e, b.data());
  b.resize(section_size);
  return b;
}

// count sections tagged first_tag, first_tag + 1, ...
Bytes sections(size_t count, uint32_t size = 80, uint16_t id = kEntryId, uint32_t first_tag = 1) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    Bytes s = section(size, static_cast<uint32_t>(first_tag + i), 0, id);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// A program image followed by a block of body and its trailer, then fill
// bytes of 0x1A.
Bytes appended(const Bytes& body, size_t fill = 0) {
  Bytes out = body;
  Bytes image(kImageSize, 0x90);
  image[0] = 'M';
  image[1] = 'Z';
  out.insert(out.begin(), image.begin(), image.end());
  BlockTrailer t;
  t.length = static_cast<uint32_t>(body.size() + kTrailerSize);
  uint8_t tb[kTrailerSize];
  write_trailer(t, tb);
  out.insert(out.end(), tb, tb + kTrailerSize);
  out.insert(out.end(), fill, 0x1A);
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class EntryTableTest : public ::testing::Test {
 protected:
  // Reads the table of content from start and checks that the stream is
  // back at start afterwards.
  TableStatus read(const Bytes& content, uint64_t start, EntryKinds kinds = EntryKinds::All) {
    const std::string path = dir_.file(std::to_string(files_++) + ".bdf");
    testing::write_file(path, content);
    StreamPtr f = open_read(path);
    EXPECT_TRUE(f);
    EXPECT_TRUE(seek_stream(*f, start));
    table_.assign(3, PatchEntry{});  // whatever was there before is replaced
    TableStatus status = read_entry_table(*f, table_, kinds);
    EXPECT_EQ(tell_stream(*f), start);
    if (status != TableStatus::Ok) {
      EXPECT_TRUE(table_.empty());
    }
    return status;
  }
  TableStatus read_appended(const Bytes& content, EntryKinds kinds = EntryKinds::All) {
    return read(content, kImageSize, kinds);
  }
  TableStatus read_separate(const Bytes& content, EntryKinds kinds = EntryKinds::All) {
    return read(content, 0, kinds);
  }

  void expect_tags(size_t count) {
    ASSERT_EQ(table_.size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(table_[i].id, kEntryId);
      EXPECT_EQ(table_[i].old_length, i + 1);
    }
  }

  testing::TempDir dir_;
  int files_ = 0;
  std::vector<PatchEntry> table_;
};

TEST_F(EntryTableTest, AppendedBlockEndsAtItsTrailer) {
  // 0x1A fill of up to 53 bytes leaves the trailer shorter than a record.
  for (size_t fill : {0, 1, 20, 53, 54, 200, 1024}) {
    for (size_t count : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << "fill " << fill << " entries " << count);
      const Bytes content = appended(sections(count, 90), fill);
      EXPECT_EQ(read_appended(content), TableStatus::Ok);
      expect_tags(count);
    }
  }
}

TEST_F(EntryTableTest, StartsWhereSeekLastBlockLeavesTheStream) {
  const std::string path = dir_.file("self");
  testing::write_file(path, appended(sections(2, 70), 7));
  StreamPtr f = open_read(path);
  ASSERT_TRUE(f);
  ASSERT_TRUE(seek_last_block(*f));
  EXPECT_EQ(read_entry_table(*f, table_), TableStatus::Ok);
  expect_tags(2);
  EXPECT_EQ(tell_stream(*f), kImageSize);
}

TEST_F(EntryTableTest, SeparatePatchFile) {
  EXPECT_EQ(read_separate(sections(1, 68)), TableStatus::Ok);
  expect_tags(1);
  EXPECT_EQ(read_separate(sections(3, 200)), TableStatus::Ok);
  expect_tags(3);
  EXPECT_EQ(table_[2].section_size, 200u);
}

TEST_F(EntryTableTest, NinetyNineEntriesAreAcceptedAHundredthIsNot) {
  EXPECT_EQ(read_separate(sections(99)), TableStatus::Ok);
  expect_tags(99);
  EXPECT_EQ(read_appended(appended(sections(99))), TableStatus::Ok);
  expect_tags(99);

  EXPECT_EQ(read_separate(sections(100)), TableStatus::TooManyHeaders);
  EXPECT_EQ(read_appended(appended(sections(100))), TableStatus::TooManyHeaders);
  // The id test of the 100th record comes first.
  EXPECT_EQ(read_separate(sections(99) + Bytes(68, 0)), TableStatus::InvalidId);
}

// A tree patch may change more files than a classic patch may hold entries;
// the classic limit stays for patches of classic records only.
TEST_F(EntryTableTest, WithACompactRecordAmongThemTheTableHoldsMore) {
  const Bytes compact_last = sections(99) + section(68, 100, 0, kCompactEntryId);
  const Bytes compact_first = section(68, 1, 0, kCompactEntryId) + sections(150, 68, kEntryId, 2);
  Bytes compact_zero = section(80, 1, 0, kCompactEntryId);
  compact_zero[4] = compact_zero[5] = compact_zero[6] = compact_zero[7] = 0;
  struct Case {
    const char* name;
    Bytes content;
    EntryKinds kinds;
    TableStatus status;
    size_t entries;
  };
  const Case cases[] = {
      {"99 classic, then a compact record", compact_last, EntryKinds::All, TableStatus::Ok, 100},
      {"a compact record, then 150 classic", compact_first, EntryKinds::All, TableStatus::Ok, 151},
      {"the same, read as a classic-only applier reads", compact_first, EntryKinds::ClassicOnly,
       TableStatus::InvalidId, 0},
      {"65,535 compact records", sections(kMaxCompactPatchEntries, 68, kCompactEntryId),
       EntryKinds::All, TableStatus::Ok, kMaxCompactPatchEntries},
      {"65,536 compact records", sections(kMaxCompactPatchEntries + 1, 68, kCompactEntryId),
       EntryKinds::All, TableStatus::TooManyHeaders, 0},
      {"a compact record whose section_size is 0", compact_zero, EntryKinds::All,
       TableStatus::TooManyHeaders, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_separate(c.content, c.kinds), c.status);
    EXPECT_EQ(table_.size(), c.entries);
    EXPECT_EQ(read_appended(appended(c.content), c.kinds), c.status);
    ASSERT_EQ(table_.size(), c.entries);
    for (size_t i = 0; i < c.entries; ++i)
      if (table_[i].old_length != i + 1) FAIL() << "record " << i << " out of order";
  }
}

TEST_F(EntryTableTest, SectionSizeZeroReadsTheSameRecordUntilTooMany) {
  Bytes zero = section(80, 1);
  zero[4] = zero[5] = zero[6] = zero[7] = 0;
  EXPECT_EQ(read_separate(zero), TableStatus::TooManyHeaders);
  EXPECT_EQ(read_appended(appended(zero)), TableStatus::TooManyHeaders);
}

TEST_F(EntryTableTest, ASizeIntoTheNextSectionFindsAnInvalidId) {
  const Bytes content = section(80, 1, /*stored_size=*/100) + section(80, 2);
  EXPECT_EQ(read_separate(content), TableStatus::InvalidId);
  EXPECT_EQ(read_appended(appended(content)), TableStatus::InvalidId);
}

TEST_F(EntryTableTest, AHugeSectionSizeEndsTheTableWithoutWrapping) {
  // Cut to 32 bits, 100 + size would land at 100 - 51, inside the image.
  for (uint32_t size : {0xFFFFFFFFu - 50, 0xFFFFFFFFu, 0xFFFFFF9Cu}) {
    SCOPED_TRACE(size);
    const Bytes content = section(80, 1, size) + section(80, 2);
    EXPECT_EQ(read_appended(appended(content)), TableStatus::Ok);
    expect_tags(1);
    EXPECT_EQ(read_separate(content), TableStatus::Ok);
    expect_tags(1);
  }
}

TEST_F(EntryTableTest, ARecordCutShortIsRefused) {
  // A separate file whose last record is cut short, by 1 to 67 bytes.
  for (size_t keep : {1, 2, 3, 14, 67}) {
    SCOPED_TRACE(keep);
    Bytes tail = section(68, 2);
    tail.resize(keep);
    EXPECT_EQ(read_separate(sections(1) + tail), TableStatus::CutShort);
  }
  // A size that carries the position to a record that runs into the
  // trailer of an appended block.
  const Bytes content = section(80, 1, 100) + Bytes(20, 0x5A) + section(68, 2);
  Bytes cut = content;
  cut.resize(140);  // the second record starts at 100 and holds 40 bytes before the trailer
  EXPECT_EQ(read_appended(appended(cut)), TableStatus::CutShort);
}

TEST_F(EntryTableTest, ATrailerInASeparatePatchFileIsAnInvalidId) {
  const Bytes block = appended(sections(2));
  const Bytes body(block.begin() + kImageSize, block.end());  // sections and trailer only
  EXPECT_EQ(read_separate(body), TableStatus::InvalidId);
  Bytes padded = body;
  padded.insert(padded.end(), 100, 0x1A);
  EXPECT_EQ(read_separate(padded), TableStatus::InvalidId);
}

TEST_F(EntryTableTest, AWrongIdIsRefused) {
  for (const uint8_t low : {0x00, 0x76, 0x79, 0xFF}) {
    Bytes bad = sections(2);
    bad[80] = low;  // the second record's id
    EXPECT_EQ(read_separate(bad), TableStatus::InvalidId) << int{low};
    EXPECT_EQ(read_appended(appended(bad)), TableStatus::InvalidId) << int{low};
  }
  // The trailer's first bytes with another kind are no trailer.
  Bytes other = sections(1);
  const uint8_t fake[kEntrySize] = {0x00, 0x83, 0x51};
  other.insert(other.end(), fake, fake + kEntrySize);
  EXPECT_EQ(read_appended(appended(other)), TableStatus::InvalidId);
}

// A patch that mixes both kinds: read whole by an applier that knows compact
// entries, refused as a whole by one that knows only classic entries.
TEST_F(EntryTableTest, AMixedPatchIsRefusedByAClassicOnlyReading) {
  Bytes mixed = sections(3);
  mixed[80] = 0x78;  // the second record is a compact entry (0x6678)
  for (const Bytes& patch : {mixed, appended(mixed)}) {
    StreamPtr s = open_memory(patch);
    if (patch.size() != mixed.size()) {
      ASSERT_TRUE(seek_last_block(*s));
    }
    const uint64_t start = tell_stream(*s);
    std::vector<PatchEntry> table;
    ASSERT_EQ(read_entry_table(*s, table), TableStatus::Ok);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_FALSE(is_compact(table[0]));
    EXPECT_TRUE(is_compact(table[1]));
    ASSERT_TRUE(seek_stream(*s, start));
    EXPECT_EQ(read_entry_table(*s, table, EntryKinds::ClassicOnly), TableStatus::InvalidId);
    EXPECT_TRUE(table.empty());
  }
}

TEST(EntryTableMessages, AreTheDriversTextsByteForByte) {
  EXPECT_EQ(table_status_message(TableStatus::Ok), "");
  EXPECT_EQ(table_status_message(TableStatus::InvalidId), "Brindlex:  invalid id encounterd\r\n");
  EXPECT_EQ(table_status_message(TableStatus::TooManyHeaders), "Brindlex:  too many headers\r\n");
  EXPECT_EQ(table_status_message(TableStatus::CutShort), "Brindlex: patch data cut short\r\n");
  EXPECT_EQ(table_status_message(TableStatus::ReadError), "Brindlex: error reading patch data\r\n");
}

}  // namespace
}  // namespace brindlex
