/*
 * Checks the search for blocks laid one after another behind a program image, where a block ends
 * in a 14-byte trailer that holds its whole length. A walk starts at the end of the file and
 * subtracts lengths to get from block to block, so an unusable length ends it. The helpers build
 * such files as byte strings, the fixture writes them to temporary files, and the tests compare
 * the offsets returned and the stream position left behind. The last tests reuse the fixture to
 * check copying a byte range through a buffer of a given size.
 */
#include "container/chain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::Bytes;
using testing::TempDir;

Bytes trailer_bytes(uint32_t length, uint8_t kind = kTrailerKind) {
  BlockTrailer t;
  t.kind = kind;
  t.length = length;
  Bytes b(kTrailerSize);
  write_trailer(t, b.data());
  return b;
}

// A block of size bytes (trailer included, at least 16) whose first two
// bytes hold id.
Bytes block(uint16_t id, uint32_t size, uint8_t kind = kTrailerKind, uint8_t fill = 0x11) {
  Bytes b(size - kTrailerSize, fill);
  b[0] = static_cast<uint8_t>(id);
  b[1] = static_cast<uint8_t>(id >> 8);
  // The stored length counts the trailer too: size 30 gives 16 body bytes and a trailer that says
  // 30, so end minus length is the start.
  Bytes t = trailer_bytes(size, kind);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

Bytes image(size_t size) {
  Bytes b(size, 0x90);
  b[0] = 'M';
  b[1] = 'Z';
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ChainTest : public ::testing::Test {
 protected:
  StreamPtr open(const Bytes& content) {
    const std::string path = dir_.file(std::to_string(files_++) + ".bin");
    testing::write_file(path, content);
    StreamPtr s = open_read(path);
    EXPECT_TRUE(s);
    return s;
  }

  TempDir dir_;
  // Numbers the files, so that a test can hold several open at once without one overwriting
  // another.
  int files_ = 0;
};

TEST_F(ChainTest, WorkedExampleOfASelfContainedPatch) {
  // The last four bytes are the length, low byte first: 0x0003486A is 215146. The file is 20344 +
  // 215146 = 235490 bytes long, and taking the length from its end gives 20344.
  const Bytes trailer = {0x00, 0x83, 0x50, 0, 0, 0, 0, 0, 0, 0, 0x6A, 0x48, 0x03, 0x00};
  Bytes blk(215146 - 14, 0x33);
  blk[0] = 0x77;
  blk[1] = 0x66;
  StreamPtr f = open(cat({image(96 + 20248), blk, trailer}));

  ASSERT_TRUE(seek_last_block(*f));
  EXPECT_EQ(tell_stream(*f), 20344u);

  BlockTrailer t;
  EXPECT_EQ(find_block_by_id(*f, t, kPatchBlockId), 20344u);
  EXPECT_EQ(t.length, 215146u);
  EXPECT_EQ(t.kind, kTrailerKind);

  // Any position but 0 will do: the check below then shows that is_block_start itself rewinds the
  // stream.
  seek_stream(*f, 500);
  EXPECT_TRUE(is_block_start(*f, 20344));
  EXPECT_EQ(tell_stream(*f), 0u);
}

TEST_F(ChainTest, SeekLastBlockPassesOverUpTo1024BytesOf0x1A) {
  const Bytes body = cat({image(300), block(kPatchBlockId, 100)});
  struct Case {
    size_t fill;
    bool found;
  };
  for (Case c : {Case{1, true}, Case{13, true}, Case{1023, true}, Case{1024, true}, Case{1025, false},
                 Case{3000, false}}) {
    SCOPED_TRACE(c.fill);
    Bytes content = body;
    content.insert(content.end(), c.fill, 0x1A);
    StreamPtr f = open(content);
    ASSERT_EQ(seek_last_block(*f), c.found);
    if (c.found) {
      EXPECT_EQ(tell_stream(*f), 300u);
    }
    // The walkers do not skip such bytes: for them the file has no chain.
    BlockTrailer t;
    // One byte of fill already shifts what is read as the trailer: its length bytes become 00 00
    // 00 1A, or 0x1A000000, far more than the file holds.
    EXPECT_EQ(find_block_by_id(*f, t, kPatchBlockId), 0u);
    EXPECT_FALSE(is_block_start(*f, 300));
  }
}

TEST_F(ChainTest, TailScanInAFileShorterThanTheScan) {
  // The whole file is one block and a few 0x1A bytes: the tail is the file.
  Bytes content = block(kPatchBlockId, 40);
  content.insert(content.end(), 5, 0x1A);
  StreamPtr f = open(content);
  ASSERT_TRUE(seek_last_block(*f));
  // Offset 0 is a real answer here, because seek_last_block reports failure by its return value
  // and not by the position.
  EXPECT_EQ(tell_stream(*f), 0u);

  // Nothing but 0x1A bytes, and files too short for a trailer.
  for (size_t n : {0, 1, 13, 14, 600}) {
    SCOPED_TRACE(n);
    StreamPtr g = open(Bytes(n, 0x1A));
    EXPECT_FALSE(seek_last_block(*g));
    BlockTrailer t;
    EXPECT_EQ(find_block_by_id(*g, t, 0x1A1A), 0u);
    EXPECT_FALSE(is_block_start(*g, 0));
  }
}

TEST_F(ChainTest, OnlySeekLastBlockTestsTheKind) {
  StreamPtr f = open(cat({image(64), block(0x1234, 50, /*kind=*/0x51)}));
  EXPECT_FALSE(seek_last_block(*f));
  BlockTrailer t;
  // Length alone guides the other two functions, so a block of another kind still links the chain.
  EXPECT_EQ(find_block_by_id(*f, t, 0x1234), 64u);
  EXPECT_EQ(t.kind, 0x51);
  EXPECT_TRUE(is_block_start(*f, 64));
}

TEST_F(ChainTest, WalkersFollowTheChainBackFromTheEnd) {
  // image | A (id 0x0A0A) | B (0xBBBB) | C (0x0A0A) | D (0xDDDD)
  const Bytes content = cat({image(200), block(0x0A0A, 30, kTrailerKind, 1), block(0xBBBB, 16),
                             block(0x0A0A, 77, kTrailerKind, 2), block(0xDDDD, 21)});
  // Walking back: 344 - 21 = 323, less 77 is 246, less 16 is 230, less 30 is 200. There the
  // image's 0x90 bytes stand where a trailer would, and 0x90909090 is no usable length, so the
  // walk ends.
  const uint32_t a = 200, b = 230, c = 246, d = 323, end = 344;
  ASSERT_EQ(content.size(), end);
  StreamPtr f = open(content);

  BlockTrailer t;
  EXPECT_EQ(find_block_by_id(*f, t, 0x0A0A), c) << "the block nearer the end";
  EXPECT_EQ(t.length, 77u);
  EXPECT_EQ(find_block_by_id(*f, t, 0xBBBB), b);
  EXPECT_EQ(t.length, 16u);
  EXPECT_EQ(find_block_by_id(*f, t, 0xDDDD), d);
  EXPECT_EQ(find_block_by_id(*f, t, kExecutableBlockId), 0u) << "the image is no block";
  EXPECT_EQ(find_block_by_id(*f, t, 0x7777), 0u);

  for (uint32_t start : {a, b, c, d}) {
    SCOPED_TRACE(start);
    seek_stream(*f, 99);
    EXPECT_TRUE(is_block_start(*f, start));
    EXPECT_EQ(tell_stream(*f), 0u);
  }
  // Neighbours of true starts, the image's own offset 0, and the file end, where the last trailer
  // stops but no block begins.
  for (uint32_t other : {0u, 1u, 199u, 201u, 245u, 247u, 343u, end, end + 1}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(is_block_start(*f, other));
  }

  ASSERT_TRUE(seek_last_block(*f));
  EXPECT_EQ(tell_stream(*f), d);
}

TEST_F(ChainTest, ABlockAtOffsetZero) {
  StreamPtr f = open(cat({block(0x4242, 20), block(0x4343, 20)}));
  BlockTrailer t;
  EXPECT_EQ(find_block_by_id(*f, t, 0x4242), 0u) << "offset 0 reads as not found";
  EXPECT_EQ(find_block_by_id(*f, t, 0x4343), 20u);
  EXPECT_TRUE(is_block_start(*f, 0));
  EXPECT_TRUE(is_block_start(*f, 20));

  StreamPtr g = open(trailer_bytes(14));  // a block that is nothing but its trailer
  ASSERT_TRUE(seek_last_block(*g));
  EXPECT_EQ(tell_stream(*g), 0u);
}

TEST_F(ChainTest, UnusableLengthsEndEveryWalk) {
  // Each bad length as the last trailer, and as the trailer of an earlier
  // block reached by a walk. None may loop or reach before the file start.
  for (uint32_t bad : {0u, 1u, 13u, 116u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    // The file has 115 bytes, so 116 is one too many, 13 is one short of the trailer itself, and 0
    // would leave the walk standing on the spot.
    const Bytes last = cat({image(100), Bytes(1, 0x42), trailer_bytes(bad)});  // ends at 115
    StreamPtr f = open(last);
    EXPECT_FALSE(seek_last_block(*f));
    BlockTrailer t;
    EXPECT_EQ(find_block_by_id(*f, t, kExecutableBlockId), 0u);
    EXPECT_EQ(find_block_by_id(*f, t, 0x0042), 0u);
    // These are the places where a block would begin if the length were 115, 15 or 14.
    for (uint32_t offset : {0u, 100u, 101u}) EXPECT_FALSE(is_block_start(*f, offset));

    const Bytes earlier = cat({last, block(0x5555, 30)});
    StreamPtr g = open(earlier);
    // The good block ends at 145 and is met first, so it is found whatever the trailer before it
    // says. Only a walk that goes on past 115 runs into the bad length.
    EXPECT_EQ(find_block_by_id(*g, t, 0x5555), 115u);
    EXPECT_EQ(find_block_by_id(*g, t, kExecutableBlockId), 0u);
    EXPECT_TRUE(is_block_start(*g, 115));
    for (uint32_t offset : {0u, 100u, 101u}) EXPECT_FALSE(is_block_start(*g, offset));
  }
  // A length that reaches exactly the start of the file is usable.
  StreamPtr h = open(cat({Bytes(1, 0x42), trailer_bytes(15)}));
  EXPECT_TRUE(seek_last_block(*h));
  EXPECT_EQ(tell_stream(*h), 0u);
}

TEST_F(ChainTest, AFileOf4GiBOrMoreHasNoChain) {
  // At 2^32 + 100 bytes a length cut to 32 bits would be 100, where a
  // valid block lies; a real trailer also ends the file.
  const std::string path = dir_.file("huge");
  const uint64_t size = (uint64_t{1} << 32) + 100;
  {
    std::ofstream out(path, std::ios::binary);
    const Bytes first = block(0x4242, 100);
    out.write(reinterpret_cast<const char*>(first.data()), 100);
  }
  std::error_code ec;
  std::filesystem::resize_file(path, size, ec);
  if (ec) GTEST_SKIP() << "no room for a sparse 4 GiB file";
  {
    // Opened for reading as well as writing, since opening for writing alone would truncate the
    // file and lose its size.
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(size - 30));
    const Bytes last = block(0x4343, 30);
    io.write(reinterpret_cast<const char*>(last.data()), 30);
    ASSERT_TRUE(io);
  }
  StreamPtr f = open_read(path);
  ASSERT_TRUE(f);
  EXPECT_FALSE(seek_last_block(*f));
  BlockTrailer t;
  EXPECT_EQ(find_block_by_id(*f, t, 0x4343), 0u);
  EXPECT_FALSE(is_block_start(*f, 0));
  // Closed before the remove, which can fail on Windows while a file is open; passing ec keeps
  // such a failure from throwing.
  f.reset();
  std::filesystem::remove(path, ec);
}

// ---------------------------------------------------------------- copy_range

class CopyRangeTest : public ChainTest {
 protected:
  // Copies from a source of 100 numbered bytes into a 50-byte destination
  // of 0xEE and returns the destination's content.
  Bytes copy(uint32_t dest_offset, uint32_t src_offset, uint32_t count, size_t buffer_size,
             bool* error = nullptr) {
    Bytes src(100);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
    const std::string src_path = dir_.file("src"), dest_path = dir_.file("dest");
    testing::write_file(src_path, src);
    testing::write_file(dest_path, Bytes(50, 0xEE));
    StreamPtr s = open_read(src_path);
    StreamPtr d = open_update(dest_path);
    EXPECT_TRUE(s && d);
    // One byte more than copy_range is told of, so that data() points to real storage even with a
    // buffer_size of 0.
    Bytes buffer(buffer_size + 1, 0);
    copy_range(*d, *s, dest_offset, src_offset, count, buffer.data(), buffer_size);
    // A source that ends early is reported on the destination stream.
    if (error) *error = stream_error(*d);
    else EXPECT_FALSE(stream_error(*d));
    // The copy was flushed: the file holds it before the stream closes.
    Bytes on_disk = testing::read_file(dest_path);
    EXPECT_TRUE(close_stream(d) || error);
    return on_disk;
  }
};

TEST_F(CopyRangeTest, CopiesTheRangeThroughTheBuffer) {
  struct Case {
    uint32_t dest_offset, src_offset, count;
    size_t buffer_size;
  };
  for (Case c : {Case{0, 0, 12, 4}, Case{3, 10, 12, 3}, Case{5, 7, 13, 4}, Case{10, 0, 40, 40},
                 Case{10, 60, 40, 1}, Case{45, 20, 30, 7}, Case{60, 0, 5, 10000}}) {
    SCOPED_TRACE(::testing::Message() << c.dest_offset << " " << c.src_offset << " " << c.count
                                      << " " << c.buffer_size);
    Bytes want(50, 0xEE);
    // With an offset of 60 the 50-byte file grows to 65, and the gap from 50 to 59 must read as
    // zeros.
    if (want.size() < c.dest_offset + c.count) want.resize(c.dest_offset + c.count, 0);
    for (uint32_t i = 0; i < c.count; ++i) want[c.dest_offset + i] = static_cast<uint8_t>(c.src_offset + i);
    EXPECT_EQ(copy(c.dest_offset, c.src_offset, c.count, c.buffer_size), want);
  }
}

TEST_F(CopyRangeTest, CountZeroChangesNothing) {
  EXPECT_EQ(copy(10, 20, 0, 4), Bytes(50, 0xEE));
  // A buffer size of 0 is accepted when there is nothing to copy.
  EXPECT_EQ(copy(10, 20, 0, 0), Bytes(50, 0xEE));
}

TEST_F(CopyRangeTest, ASourceThatEndsEarlyStopsAndSetsTheError) {
  for (size_t buffer_size : {1, 4, 7, 10000}) {
    SCOPED_TRACE(buffer_size);
    bool error = false;
    // Only offsets 90 to 99 exist, so 10 of the 25 bytes arrive. With a buffer of 7 that is a full
    // piece, a piece of 3 and then the end.
    Bytes got = copy(2, 90, 25, buffer_size, &error);
    EXPECT_TRUE(error);
    Bytes want(50, 0xEE);
    for (uint32_t i = 0; i < 10; ++i) want[2 + i] = static_cast<uint8_t>(90 + i);
    EXPECT_EQ(got, want) << "only what the source held is written";
  }
  bool error = false;
  // Reading from 100, the very end of the source, gives nothing, and the destination must not grow
  // to 53 either.
  EXPECT_EQ(copy(48, 100, 5, 4, &error), Bytes(50, 0xEE));
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace brindlex
