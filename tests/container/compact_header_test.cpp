#include "container/compact.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::Bytes;

TEST(Varint, RoundTripsAndRefusesWhatNoWriterMakes) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{16383},
                     uint64_t{16384}, uint64_t{0xFFFFFFFF}, UINT64_MAX}) {
    Bytes b;
    put_varint(b, v);
    size_t pos = 0;
    EXPECT_EQ(get_varint(b, pos), v);
    EXPECT_EQ(pos, b.size());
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
  bad[0].bytes.push_back(0);
  for (const Case& c : bad) {
    size_t pos = 0;
    EXPECT_FALSE(get_varint(c.bytes, pos)) << c.name;
  }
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

TEST(CompactHeader, FieldsItDoesNotKnowAreSkippedAndBadSizesRefused) {
  Bytes plain = write_compact_header(CompactHeader{});
  Bytes longer = plain;
  longer[0] = static_cast<uint8_t>(plain.size() + 3);  // three bytes of a later field
  longer.insert(longer.end(), {1, 2, 3});
  CompactHeader h;
  size_t size = 0;
  EXPECT_EQ(read_compact_header(longer, h, size), HeaderStatus::Ok);
  EXPECT_EQ(size, longer.size());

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
      {"unknown flag", Bytes{6, 0, 0, 0, 16, 0}, HeaderStatus::Damaged},
      {"base flag without its entry", Bytes{6, 0, 0, 0, 8, 0}, HeaderStatus::Damaged},
      {"base entry cut short", Bytes{7, 0, 0, 0, 8, 0, 0x80}, HeaderStatus::Damaged},
  };
  for (const Case& c : cases) EXPECT_EQ(read_compact_header(c.bytes, h, size), c.status) << c.name;
}

}  // namespace
}  // namespace brindlex
