/*
 * Checks how a compact header is coded: its own size comes first, then the fixed fields, then
 * fields that appear only when their flag is set. Some tests write a CompactHeader and read it
 * back, which shows that writer and reader agree. Others feed the reader bytes put together by
 * hand, to pin down where it answers Ok, NeedMore (the header has not fully arrived) or Damaged.
 * The varint and zigzag coding is tested first, since header_with builds on put_varint.
 */
#include "container/compact.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::Bytes;

// A header written down field by field: operation 0, no path, mode 0, the
// flags, content_size 0, then the fields given (varints).
Bytes header_with(uint64_t flags, std::initializer_list<uint64_t> after) {
  Bytes fields = {0, 0, 0};
  put_varint(fields, flags);
  fields.push_back(0);
  for (uint64_t v : after) put_varint(fields, v);
  Bytes out;
  // The size counts its own byte, and the + 1 holds only while the total stays below 128. Three
  // one-byte values after a one-byte flags field make 8 bytes of fields and a size of 9.
  put_varint(out, fields.size() + 1);
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

TEST(Varint, RoundTripsAndRefusesWhatNoWriterMakes) {
  // Seven bits go into each byte, so 127 and 128, like 16383 and 16384, are the last value of one
  // length and the first of the next.
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{16383},
                     uint64_t{16384}, uint64_t{0xFFFFFFFF}, UINT64_MAX}) {
    Bytes b;
    put_varint(b, v);
    size_t pos = 0;
    EXPECT_EQ(get_varint(b, pos), v);
    EXPECT_EQ(pos, b.size());
    // What is left is either empty or ends in a byte that promises another, and both must be
    // refused.
    b.pop_back();  // cut short
    pos = 0;
    EXPECT_FALSE(get_varint(b, pos)) << v;
  }
  struct Case {
    const char* name;
    Bytes bytes;
  } bad[] = {
      {"eleven bytes", Bytes(10, 0x80)},
      {"bit 64 set", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
      {"empty", {}},
  };
  // Ten bytes that say more follows, then a zero: the value would be 0, but 64 bits never need
  // more than ten bytes.
  bad[0].bytes.push_back(0);
  for (const Case& c : bad) {
    size_t pos = 0;
    EXPECT_FALSE(get_varint(c.bytes, pos)) << c.name;
  }
  // Signed values are folded so that small ones of either sign stay short: 77 becomes 154 and -5
  // becomes 9.
  EXPECT_EQ(zigzag(0), 0u);
  EXPECT_EQ(zigzag(-1), 1u);
  EXPECT_EQ(zigzag(1), 2u);
  for (int64_t v : {int64_t{0}, int64_t{-5}, int64_t{77}, INT64_MIN, INT64_MAX}) EXPECT_EQ(unzigzag(zigzag(v)), v);
}

TEST(CompactHeader, RoundTripsEveryField) {
  CompactHeader h;
  h.operation = kCompactPatch;
  h.path = std::string(200, 'p');  // header_size takes two bytes
  h.mode = 0755;
  h.flags = kFrameUsesOld | kAddCarries;
  h.content_size = 123456789;
  Bytes b = write_compact_header(h);
  b.push_back(0x28);  // the frame's first byte
  CompactHeader back;
  size_t size = 0;
  ASSERT_EQ(read_compact_header(b, back, size), HeaderStatus::Ok);
  // The reader is given one byte past the header and must stop short of it, because size tells
  // where the frame begins.
  EXPECT_EQ(size, b.size() - 1);
  EXPECT_EQ(back.path, h.path);
  EXPECT_EQ(back.mode, h.mode);
  EXPECT_EQ(back.flags, h.flags);
  EXPECT_EQ(back.content_size, h.content_size);
  EXPECT_EQ(back.base_entry, 0u);
  // With a base, its entry follows the content size.
  h.flags |= kHasBase;
  h.base_entry = 300;
  b = write_compact_header(h);
  ASSERT_EQ(read_compact_header(b, back, size), HeaderStatus::Ok);
  EXPECT_EQ(size, b.size());
  EXPECT_EQ(back.flags, h.flags);
  EXPECT_EQ(back.base_entry, 300u);
  EXPECT_EQ(back.content_size, h.content_size);
  // The smallest header: five fields of one byte and its size.
  EXPECT_EQ(write_compact_header(CompactHeader{}).size(), 6u);
}

TEST(CompactHeader, PredictionFieldsRoundTripAndBadOnesAreRefused) {
  CompactHeader h;
  h.flags = kAddCarries | kPredicts;
  h.content_size = 77;
  h.prediction = kKnownPredictions;
  // A range is file offset, address, length. The first two touch, the third follows a gap of
  // 0x1000 in the file, and its address lies near the top of 64 bits while its end,
  // 0xFFFFFFFFFFFF0000, still fits.
  h.old_layout = {{0, 0x400000, 0x1000}, {0x1000, 0x401000, 0x5000}, {0x7000, 0xFFFFFFFFFFFE0000, 0x10000}};
  h.new_layout = {{0x200, 0x140001000, 12}};
  const Bytes b = write_compact_header(h);
  CompactHeader back;
  size_t size = 0;
  ASSERT_EQ(read_compact_header(b, back, size), HeaderStatus::Ok);
  EXPECT_EQ(size, b.size());
  EXPECT_EQ(back.prediction, h.prediction);
  ASSERT_EQ(back.old_layout.size(), 3u);
  ASSERT_EQ(back.new_layout.size(), 1u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.old_layout[i].file_offset, h.old_layout[i].file_offset);
    EXPECT_EQ(back.old_layout[i].address, h.old_layout[i].address);
    EXPECT_EQ(back.old_layout[i].length, h.old_layout[i].length);
  }
  EXPECT_EQ(back.new_layout[0].address, 0x140001000u);
  // Without kPredicts the fields are not written, and not read.
  CompactHeader plain = h;
  plain.flags = kAddCarries;
  // The layouts are still filled in, yet only the flag decides: one size byte and five one-byte
  // fields remain.
  EXPECT_EQ(write_compact_header(plain).size(), 5u + 1);

  // Headers written down field by field after content_size: prediction,
  // then each layout as a count and (file gap, address gap, length).
  const auto header = [](std::initializer_list<uint64_t> after) {
    return header_with(kPredicts, after);
  };
  // The two limits differ by one. A file range may end at exactly 2^32, as 0xFFFFFFFF + 1 does,
  // while an address range must end below 2^64: UINT64_MAX - 1 with length 1 passes, but
  // UINT64_MAX with length 1 has an end that no longer fits in 64 bits.
  struct Case {
    const char* name;
    Bytes bytes;
    HeaderStatus status;
  } cases[] = {
      {"no layouts", header({kPredictBranch, 0, 0}), HeaderStatus::Ok},
      {"nothing predicted", header({0, 0, 0}), HeaderStatus::Ok},
      {"an unknown prediction", header({8, 0, 0}), HeaderStatus::Damaged},
      {"the layouts missing", header({kPredictBranch}), HeaderStatus::Damaged},
      {"a range cut short", header({kPredictBranch, 1, 0, 0}), HeaderStatus::Damaged},
      {"an empty range", header({kPredictBranch, 1, 0, 0x1000, 0, 0}), HeaderStatus::Damaged},
      {"a file offset at 4 GiB", header({kPredictBranch, 1, uint64_t{1} << 32, 0, 1, 0}),
       HeaderStatus::Damaged},
      {"a range that ends past 4 GiB", header({kPredictBranch, 1, 0xFFFFFFFF, 0, 2, 0}),
       HeaderStatus::Damaged},
      {"a range that ends at 4 GiB", header({kPredictBranch, 1, 0xFFFFFFFF, 0, 1, 0}), HeaderStatus::Ok},
      {"addresses past 2^64", header({kPredictBranch, 0, 1, 0, UINT64_MAX, 2}), HeaderStatus::Damaged},
      {"addresses to 2^64", header({kPredictBranch, 0, 1, 0, UINT64_MAX, 1}), HeaderStatus::Damaged},
      {"addresses below 2^64", header({kPredictBranch, 0, 1, 0, UINT64_MAX - 1, 1}), HeaderStatus::Ok},
  };
  for (const Case& c : cases) EXPECT_EQ(read_compact_header(c.bytes, back, size), c.status) << c.name;
  // At most kMaxLoadedRanges in a layout.
  for (uint64_t count : {kMaxLoadedRanges, kMaxLoadedRanges + 1}) {
    CompactHeader many;
    many.flags = kPredicts;
    // Ranges 8 long at steps of 16 and 32 neither overlap nor are empty, so the count is what the
    // reader has to judge.
    for (uint64_t i = 0; i < count; ++i) many.new_layout.push_back({i * 16, i * 32, 8});
    EXPECT_EQ(read_compact_header(write_compact_header(many), back, size),
              count <= kMaxLoadedRanges ? HeaderStatus::Ok : HeaderStatus::Damaged)
        << count;
  }
}

TEST(CompactHeader, FieldsItDoesNotKnowAreSkippedAndBadSizesRefused) {
  Bytes plain = write_compact_header(CompactHeader{});
  Bytes longer = plain;
  // The size byte goes from 6 to 9, so the extra bytes lie inside the header and the reader has to
  // step over them to find the frame.
  longer[0] = static_cast<uint8_t>(plain.size() + 3);  // three bytes of a later field
  longer.insert(longer.end(), {1, 2, 3});
  CompactHeader h;
  size_t size = 0;
  EXPECT_EQ(read_compact_header(longer, h, size), HeaderStatus::Ok);
  EXPECT_EQ(size, longer.size());

  // NeedMore is for bytes that may still arrive; a contradiction inside the stated size is
  // Damaged. FF FF 03 is 65535 and is refused without waiting for that much data, and a path of 9
  // bytes cannot fit where 3 are left. The base entry 0x80 asks for another byte, but the header's
  // size of 7 has run out.
  struct Case {
    const char* name;
    Bytes bytes;
    HeaderStatus status;
  } cases[] = {
      {"cut short", Bytes(plain.begin(), plain.end() - 1), HeaderStatus::NeedMore},
      {"nothing", {}, HeaderStatus::NeedMore},
      {"size smaller than its fields", Bytes{4, 0, 0, 0, 0, 0}, HeaderStatus::Damaged},
      {"size 0", Bytes{0, 0, 0, 0, 0, 0}, HeaderStatus::Damaged},
      {"size beyond the limit", Bytes{0xFF, 0xFF, 0x03}, HeaderStatus::Damaged},
      {"path past the header", Bytes{6, 0, 9, 0, 0, 0}, HeaderStatus::Damaged},
      {"unknown flag", Bytes{6, 0, 0, 0, 64, 0}, HeaderStatus::Damaged},
      {"a flag above the known ones", Bytes{7, 0, 0, 0, 0x80, 0x02, 0}, HeaderStatus::Damaged},
      {"base flag without its entry", Bytes{6, 0, 0, 0, 8, 0}, HeaderStatus::Damaged},
      {"base entry cut short", Bytes{7, 0, 0, 0, 8, 0, 0x80}, HeaderStatus::Damaged},
  };
  for (const Case& c : cases) EXPECT_EQ(read_compact_header(c.bytes, h, size), c.status) << c.name;
}

TEST(CompactHeader, RenameFieldsRoundTripWithinTheirBounds) {
  CompactHeader h;
  h.flags = kAddCarries | kRenamed;
  h.content_size = 900;
  h.renamed_length = 123456;
  h.table_size = 8076;
  h.table_frame_size = 5028;
  const Bytes b = write_compact_header(h);
  CompactHeader back;
  size_t size = 0;
  ASSERT_EQ(read_compact_header(b, back, size), HeaderStatus::Ok);
  EXPECT_EQ(size, b.size());
  EXPECT_EQ(back.renamed_length, h.renamed_length);
  EXPECT_EQ(back.table_size, h.table_size);
  EXPECT_EQ(back.table_frame_size, h.table_frame_size);

  // Headers written down field by field after content_size.
  const auto header = header_with;
  // Each bound is itself still accepted and one more is refused. The two mixed cases carry the
  // complete fields of both flags, so it is the combination that is refused and not a missing
  // field.
  struct Case {
    const char* name;
    Bytes bytes;
    HeaderStatus status;
  } cases[] = {
      {"the three fields", header(kRenamed, {10, 8, 9}), HeaderStatus::Ok},
      {"a field missing", header(kRenamed, {10, 8}), HeaderStatus::Damaged},
      {"the largest renamed image", header(kRenamed, {kMaxRenamedImage, 8, 9}), HeaderStatus::Ok},
      {"a renamed image of 4 GiB", header(kRenamed, {kMaxRenamedImage + 1, 8, 9}), HeaderStatus::Damaged},
      {"the largest table", header(kRenamed, {10, kMaxRenameTable, kMaxRenameFrame}), HeaderStatus::Ok},
      {"a table past the bound", header(kRenamed, {10, kMaxRenameTable + 1, 9}), HeaderStatus::Damaged},
      {"a table frame past the bound", header(kRenamed, {10, 8, kMaxRenameFrame + 1}),
       HeaderStatus::Damaged},
      {"renamed and predicted", header(kRenamed | kPredicts, {0, 0, 0, 10, 8, 9}), HeaderStatus::Damaged},
      {"renamed on a base", header(kRenamed | kHasBase, {0, 10, 8, 9}), HeaderStatus::Damaged},
  };
  for (const Case& c : cases) EXPECT_EQ(read_compact_header(c.bytes, back, size), c.status) << c.name;
}

}  // namespace
}  // namespace brindlex
