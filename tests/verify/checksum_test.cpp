#include "verify/checksum.h"

#include <gtest/gtest.h>

#include <random>

#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::Bytes;

const Bytes kMarker = {0x2D, 0x63, 0x25, 0x37, 0x40};

// The checksum by its definition, byte by byte over the whole range.
ChecksumResult reference_checksum(const Bytes& file, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += file[i];
  size_t m = 0;
  for (uint32_t j = 0; j < length; ++j) {
    const uint8_t b = file[j];
    if (b == kMarker[m] || (m == 4 && b == 0x23)) {
      if (++m == 5) {
        const uint32_t s = j - 4;
        if (b == 0x23) sum += 29;
        for (uint32_t k = s + 6; k < s + 42 && k < length; ++k) sum -= file[k];
        return {static_cast<uint16_t>(sum), s};
      }
    } else {
      m = 0;
    }
  }
  return {static_cast<uint16_t>(sum), 0};
}

class ChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_console(&err_, &out_); }
  void TearDown() override { capture_console(nullptr, nullptr); }

  // Writes content to a file, checksums its first length bytes in pieces of
  // buffer_size and checks that the file is left rewound.
  ChecksumResult run(const Bytes& content, uint32_t length, size_t buffer_size = 10000) {
    const std::string path = dir_.file("old");
    testing::write_file(path, content);
    StreamPtr f = open_read(path);
    EXPECT_TRUE(f);
    Bytes buffer(buffer_size);
    err_.clear();
    ChecksumResult r = source_checksum(buffer.data(), buffer_size, length, *f);
    EXPECT_EQ(tell_stream(*f), 0u);
    EXPECT_EQ(stream_get(*f), content.empty() ? -1 : content[0]) << "readable from the start";
    // Over the image in memory (as mapped): the same result and the same
    // progress lines, piece for piece.
    const std::string read_lines = err_;
    err_.clear();
    const ChecksumResult in_memory = source_checksum(content, buffer_size, length);
    EXPECT_EQ(in_memory.sum, r.sum);
    EXPECT_EQ(in_memory.stamp_offset, r.stamp_offset);
    EXPECT_EQ(err_, read_lines);
    err_ = read_lines;
    return r;
  }
  ChecksumResult run(const Bytes& content) {
    return run(content, static_cast<uint32_t>(content.size()));
  }

  testing::TempDir dir_;
  std::string err_, out_;
};

// The worked example: "A", the marker, 0x01, 36 bytes of stamp, 0x02.
Bytes worked(uint8_t fifth, uint8_t stamp_fill) {
  Bytes b = {0x41, 0x2D, 0x63, 0x25, 0x37, fifth, 0x01};
  b.insert(b.end(), 36, stamp_fill);
  b.push_back(0x02);
  return b;
}

TEST_F(ChecksumTest, WorkedExamples) {
  ChecksumResult abc = run(testing::to_bytes("abc"));
  EXPECT_EQ(abc.sum, 294);
  EXPECT_EQ(abc.stamp_offset, 0u);

  for (uint8_t fifth : {0x23, 0x40}) {
    for (uint8_t fill : {0xFF, 0x00, 0x7E}) {
      SCOPED_TRACE(::testing::Message() << int{fifth} << " " << int{fill});
      ChecksumResult r = run(worked(fifth, fill));
      EXPECT_EQ(r.sum, 368);
      EXPECT_EQ(r.stamp_offset, 1u);
    }
  }
  Bytes random_stamp = worked(0x23, 0);
  const Bytes noise = testing::random_bytes(36, 3);
  std::copy(noise.begin(), noise.end(), random_stamp.begin() + 7);
  EXPECT_EQ(run(random_stamp).sum, 368);
}

TEST_F(ChecksumTest, TheBytesAroundTheLeftOutRegionCount) {
  const uint16_t base = run(worked(0x40, 0xFF)).sum;
  for (size_t at : {1, 2, 3, 4, 6, 43}) {  // S, ..., S+3, S+5, S+42
    SCOPED_TRACE(at);
    Bytes b = worked(0x40, 0xFF);
    b[at] ^= 0x01;
    EXPECT_NE(run(b).sum, base);
  }
  for (size_t at : {7, 20, 42}) {  // S+6, S+19, S+41
    SCOPED_TRACE(at);
    Bytes b = worked(0x40, 0xFF);
    b[at] ^= 0x5A;
    EXPECT_EQ(run(b).sum, base);
  }
}

TEST_F(ChecksumTest, LengthZeroReadsNothing) {
  ChecksumResult r = run(worked(0x40, 0xFF), 0, 7);
  EXPECT_EQ(r.sum, 0);
  EXPECT_EQ(r.stamp_offset, 0u);
  EXPECT_EQ(err_, "\r\n");
  r = run(Bytes{}, 0);
  EXPECT_EQ(r.sum, 0);
  EXPECT_EQ(err_, "\r\n");
}

TEST_F(ChecksumTest, MarkerSearchRestartRule) {
  struct Case {
    Bytes bytes;
    uint32_t stamp_offset;
  };
  const Case cases[] = {
      {{0x2D, 0x2D, 0x63, 0x25, 0x37, 0x40}, 0},  // the second 2D is not retried
      {{0x78, 0x2D, 0x63, 0x25, 0x37, 0x40}, 1},
      {{0x2D, 0x63, 0x25, 0x37, 0x23}, 0},        // found at 0, which reads as none
      {{0x2D, 0x63, 0x2D, 0x63, 0x25, 0x37, 0x40}, 0},
      {{0x2D, 0x63, 0x25, 0x37, 0x41, 0x2D, 0x63, 0x25, 0x37, 0x23}, 5},
      {{0x2D, 0x63, 0x25, 0x37}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    for (size_t buffer_size : {1, 2, 3, 10000}) {
      ChecksumResult r = run(c.bytes, static_cast<uint32_t>(c.bytes.size()), buffer_size);
      EXPECT_EQ(r.stamp_offset, c.stamp_offset);
      EXPECT_EQ(r.sum, reference_checksum(c.bytes, static_cast<uint32_t>(c.bytes.size())).sum);
    }
  }
  // Without a marker, or with one found at 0, the fifth byte as 0x23
  // still counts as 0x40.
  Bytes at_zero = {0x2D, 0x63, 0x25, 0x37, 0x23, 0x05};
  at_zero.insert(at_zero.end(), 40, 0x10);
  EXPECT_EQ(run(at_zero).sum, 0x2D + 0x63 + 0x25 + 0x37 + 0x40 + 0x05 + 4 * 0x10);
  EXPECT_EQ(run(Bytes{0x2D, 0x2D, 0x63, 0x25, 0x37, 0x23}).sum, 0x2D * 2 + 0x63 + 0x25 + 0x37 + 0x23);
}

TEST_F(ChecksumTest, OnlyTheFirstMarkerCounts) {
  Bytes b = worked(0x40, 0xFF);
  const Bytes second = worked(0x23, 0xFF);
  b.insert(b.end(), second.begin(), second.end());
  ChecksumResult r = run(b);
  EXPECT_EQ(r.stamp_offset, 1u);
  uint32_t plain_second = 0;
  for (uint8_t x : second) plain_second += x;
  EXPECT_EQ(r.sum, static_cast<uint16_t>(368 + plain_second));
}

TEST_F(ChecksumTest, AStampBlockRunningPastTheLength) {
  Bytes b = kMarker;                  // S at 10
  b.insert(b.begin(), 10, 0x01);
  b.push_back(0x02);                  // S+5 at 15
  for (int i = 0; i < 40; ++i) b.push_back(0x40 + i);
  for (uint32_t length : {15u, 16u, 17u, 30u, 52u, 53u}) {
    SCOPED_TRACE(length);
    for (size_t buffer_size : {1, 4, 16, 10000}) {
      ChecksumResult r = run(b, length, buffer_size);
      EXPECT_EQ(r.stamp_offset, 10u);
      EXPECT_EQ(r.sum, reference_checksum(b, length).sum);
    }
  }
  // Only the first length bytes are read: the counted bytes before S+6.
  EXPECT_EQ(run(b, 20).sum, 10 * 0x01 + 0x2D + 0x63 + 0x25 + 0x37 + 0x40 + 0x02);
  EXPECT_EQ(run(b, 14).stamp_offset, 0u) << "the marker is cut by the length";
}

TEST_F(ChecksumTest, ProgressLines) {
  run(Bytes(10, 7), 10, 4);
  EXPECT_EQ(err_, "40% Checksummed\r80% Checksummed\r100% Checksummed\r\r\n");
  run(testing::to_bytes("abc"));
  EXPECT_EQ(err_, "100% Checksummed\r\r\n");
  run(Bytes(3, 1), 3, 1);
  EXPECT_EQ(err_, "33% Checksummed\r66% Checksummed\r100% Checksummed\r\r\n");
}

TEST_F(ChecksumTest, ProgressOfALargeLengthDoesNotOverflow) {
  // 100 * 50,000,000 exceeds 32 bits; the file is sparse.
  const std::string path = dir_.file("big");
  testing::write_file(path, Bytes{1});
  std::error_code ec;
  std::filesystem::resize_file(path, 50'000'000, ec);
  ASSERT_FALSE(ec);
  StreamPtr f = open_read(path);
  ASSERT_TRUE(f);
  Bytes buffer(10'000'000);
  err_.clear();
  ChecksumResult r = source_checksum(buffer.data(), buffer.size(), 50'000'000, *f);
  EXPECT_EQ(r.sum, 1);
  EXPECT_EQ(err_, "20% Checksummed\r40% Checksummed\r60% Checksummed\r80% Checksummed\r"
                  "100% Checksummed\r\r\n");
}

// A file (or mapped image) that ends before the length: the pass sums what
// there is and its progress stops where the bytes stop.
TEST_F(ChecksumTest, AnImageShorterThanTheLengthEndsThePassWhereItEnds) {
  const Bytes b = testing::random_bytes(100, 9);
  const ChecksumResult r = run(b, 150, 40);
  EXPECT_EQ(r.sum, reference_checksum(b, 100).sum);
  EXPECT_EQ(err_, "26% Checksummed\r53% Checksummed\r66% Checksummed\r\r\n");
}

TEST_F(ChecksumTest, MarkersAcrossPieceBoundariesForAnyBufferSize) {
  const size_t kBufferSizes[] = {1, 2, 3, 5, 6, 7, 8, 13, 41, 42, 43, 44, 64, 10000};
  const Bytes base = testing::random_bytes(160, 5);
  // Every marker position, both fifth bytes: the marker, S+5 and the
  // left-out region fall on every kind of piece boundary.
  for (uint32_t s = 0; s + 5 <= base.size(); s += (s < 100 ? 1 : 7)) {
    for (uint8_t fifth : {0x40, 0x23}) {
      Bytes b = base;
      std::copy(kMarker.begin(), kMarker.end(), b.begin() + s);
      b[s + 4] = fifth;
      const uint32_t length = static_cast<uint32_t>(b.size());
      const ChecksumResult want = reference_checksum(b, length);
      ASSERT_EQ(want.stamp_offset, s);
      for (size_t buffer_size : kBufferSizes) {
        ChecksumResult got = run(b, length, buffer_size);
        ASSERT_EQ(got.sum, want.sum) << "S " << s << " buffer " << buffer_size;
        ASSERT_EQ(got.stamp_offset, want.stamp_offset);
        ASSERT_EQ(err_.substr(err_.size() - 19), "100% Checksummed\r\r\n");
      }
    }
  }
}

TEST_F(ChecksumTest, RandomFilesAgreeWithTheDefinition) {
  std::mt19937 rng(42);
  const size_t kBufferSizes[] = {1, 2, 5, 7, 41, 42, 43, 97, 10000};
  const Bytes decoys[] = {
      {0x2D, 0x63, 0x25, 0x37, 0x40}, {0x2D, 0x63, 0x25, 0x37, 0x23},
      {0x2D, 0x2D, 0x63, 0x25, 0x37, 0x40}, {0x2D, 0x63, 0x25, 0x37, 0x24},
      {0x2D, 0x63, 0x25}, {0x37, 0x40}};
  for (int round = 0; round < 300; ++round) {
    // Every tenth file spans several 256-byte blocks of the vector sum and
    // many 16-byte steps of the marker search, decoys among them.
    const bool large = round % 10 == 0;
    Bytes b = testing::random_bytes(rng() % (large ? 3000 : 400), static_cast<uint32_t>(round));
    const int pieces = static_cast<int>(rng() % (large ? 40 : 4));
    for (int i = 0; i < pieces && !b.empty(); ++i) {
      const Bytes& d = decoys[rng() % std::size(decoys)];
      const size_t at = rng() % b.size();
      for (size_t k = 0; k < d.size() && at + k < b.size(); ++k) b[at + k] = d[k];
    }
    const uint32_t length = b.empty() ? 0 : static_cast<uint32_t>(rng() % (b.size() + 1));
    const ChecksumResult want = reference_checksum(b, length);
    for (size_t buffer_size : kBufferSizes) {
      ChecksumResult got = run(b, length, buffer_size);
      ASSERT_EQ(got.sum, want.sum) << "round " << round << " buffer " << buffer_size;
      ASSERT_EQ(got.stamp_offset, want.stamp_offset) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace brindlex
