#include "verify/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "support/test_support.h"

namespace brindlex {
namespace {

// Bit by bit, straight from the polynomial.
uint32_t reference_crc(const testing::Bytes& data) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : data) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320 : c >> 1;
  }
  return ~c;
}

TEST(Crc32, CheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(crc32_update(0, reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
}

TEST(Crc32, MatchesTheBitwiseDefinitionForEveryLengthAndAlignment) {
  const testing::Bytes data = testing::random_bytes(300, 7);
  for (size_t start = 0; start < 9; ++start) {
    for (size_t n = 0; start + n <= data.size(); n += (n < 40 ? 1 : 37)) {
      const testing::Bytes piece(data.begin() + start, data.begin() + start + n);
      ASSERT_EQ(crc32_update(0, data.data() + start, n), reference_crc(piece)) << start << " " << n;
    }
  }
}

// Runs of 64 bytes and more are folded sixty-four and sixteen bytes at a
// time where the processor can: every length past the first step, every
// remainder of the 16-byte blocks and of the bytes behind them, any register
// to start from.
TEST(Crc32, LongRunsMatchTheBitwiseDefinition) {
  const testing::Bytes data = testing::random_bytes((1 << 20) + 300, 13);
  const uint32_t starts[] = {0, 1, 0xFFFFFFFF, 0x80000000, 0x12345678};
  for (uint32_t start : starts) {
    const testing::Bytes head = testing::random_bytes(5, start);
    for (size_t n : {64, 65, 79, 80, 81, 127, 128, 129, 143, 144, 191, 192, 255, 256, 257,
                     1000, 4096, 65535, 65536, (1 << 20) + 299}) {
      // A start register is what the head's CRC left; the reference runs over both.
      testing::Bytes both = head;
      both.insert(both.end(), data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(n));
      const uint32_t after_head = crc32_update(0, head.data(), head.size());
      ASSERT_EQ(crc32_update(after_head, data.data() + 1, n), reference_crc(both))
          << start << " " << n;
    }
  }
  for (size_t n = 60; n < 400; ++n) {
    const testing::Bytes piece(data.begin() + 3, data.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(crc32_update(0, data.data() + 3, n), reference_crc(piece)) << n;
  }
}

TEST(Crc32, PiecewiseFeedingEqualsOneShot) {
  const testing::Bytes data = testing::random_bytes(5000, 11);
  const uint32_t whole = crc32_update(0, data.data(), data.size());
  for (size_t cut = 0; cut <= 20; ++cut) {
    uint32_t c = crc32_update(0, data.data(), cut);
    c = crc32_update(c, data.data() + cut, data.size() - cut);
    EXPECT_EQ(c, whole) << cut;
  }
  for (size_t piece : {1, 3, 7, 8, 9, 64, 1000, 4999}) {
    uint32_t c = 0;
    for (size_t pos = 0; pos < data.size(); pos += piece)
      c = crc32_update(c, data.data() + pos, std::min(piece, data.size() - pos));
    EXPECT_EQ(c, whole) << piece;
  }
}

TEST(Crc32, ZerosFoldedInArithmeticallyEqualZerosFed) {
  const testing::Bytes head = testing::random_bytes(100, 3);
  for (uint64_t n : {0ull, 1ull, 7ull, 8ull, 255ull, 4096ull, 1000003ull}) {
    testing::Bytes fed = head;
    fed.resize(head.size() + n, 0);
    EXPECT_EQ(crc32_zeros(crc32_update(0, head.data(), head.size()), n), reference_crc(fed)) << n;
    EXPECT_EQ(crc32_zeros(0, n), reference_crc(testing::Bytes(n, 0))) << n;
  }
}

// The check of the new release: what reaches the CRC is the new_length bytes
// of the file, zero-padded, without the carried stamp block's region.
TEST(NewReleaseCrc, CoversTheFileAsItEndsUpLeavingOutTheStampRegion) {
  const testing::Bytes data = testing::random_bytes(3000, 5);
  struct Case {
    const char* name;
    uint32_t new_length;
    size_t fed;                          // bytes the rebuild wrote
    std::optional<uint32_t> stamp_at;    // carried stamp block
  } cases[] = {
      {"exactly new_length written", 3000, 3000, std::nullopt},
      {"bytes past new_length are not covered", 2000, 3000, std::nullopt},
      {"the unwritten rest counts as zeros", 2000000, 3000, std::nullopt},
      {"the stamp region is left out", 3000, 3000, 100},
      {"a region at the end is cut at new_length", 3000, 3000, 2980},
      {"a region in the zero padding", 2000000, 3000, 5000},
      {"a region across the end of what was written", 2000000, 3000, 2990},
      {"a region past new_length leaves out nothing", 3000, 3000, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchEntry e;
    e.new_length = c.new_length;
    if (c.stamp_at) {
      e.flags = kFlagCarryStamp;
      e.new_stamp_offset = ~*c.stamp_at;
    }
    // The file as it ends up, then the region cut out of it.
    testing::Bytes file(data.begin(), data.begin() + c.fed);
    file.resize(c.new_length, 0);
    if (c.stamp_at && *c.stamp_at < file.size())
      file.erase(file.begin() + *c.stamp_at, file.begin() + std::min<size_t>(*c.stamp_at + 43, file.size()));
    for (size_t piece : {1, 7, 1000, 3000}) {
      NewReleaseCrc crc = start_new_release_crc(e);
      for (size_t pos = 0; pos < c.fed; pos += piece)
        feed_new_release_crc(crc, data.data() + pos, std::min(piece, c.fed - pos));
      EXPECT_EQ(finish_new_release_crc(crc), reference_crc(file)) << piece;
    }
  }
  // Without the carry flag a stamp offset means nothing to the check.
  PatchEntry e;
  e.new_length = 3000;
  e.new_stamp_offset = ~uint32_t{100};
  NewReleaseCrc crc = start_new_release_crc(e);
  feed_new_release_crc(crc, data.data(), data.size());
  EXPECT_EQ(finish_new_release_crc(crc), reference_crc(data));
}

}  // namespace
}  // namespace brindlex
