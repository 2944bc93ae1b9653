#include "verify/crc32.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brindlex
