/*
 * Runs byte streams over named files, scratch files and memory, and compares them with what a
 * plain byte vector would hold. The parameterized test applies each random step to a stream and to
 * the model, then compares results, position and error flag, and at the end the whole content. The
 * other tests take one behaviour each: closing, syncing, length changes, large positions, refused
 * opens and injected faults. The fault hook is shared by all streams, so a test installs it after
 * its setup and removes it before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::Bytes;
using testing::TempDir;

// The stream's content and position as a plain vector, for comparison.
struct Model {
  Bytes data;
  // May lie past the end of data after a seek or a cut; reads then give nothing and leave it where
  // it is.
  uint64_t pos = 0;

  int get() { return pos < data.size() ? data[pos++] : -1; }
  void put(uint8_t b) {
    // Growing to pos + 1 fills a gap with zeros: with 3 bytes and pos 5, the size becomes 6 and
    // bytes 3 and 4 are zero.
    if (data.size() <= pos) data.resize(pos + 1);
    data[pos++] = b;
  }
  Bytes read(size_t n) {
    Bytes out;
    while (out.size() < n && pos < data.size()) out.push_back(data[pos++]);
    return out;
  }
  // An empty block past the end changes nothing, not even the length, and the stream has to agree.
  void write(const Bytes& b) {
    for (uint8_t x : b) put(x);
  }
  // The position is not moved, even when the cut leaves it past the end; the stream must keep its
  // own in the same way.
  void set_length(uint64_t n) { data.resize(n); }
};

enum class Kind { File, Memory, Scratch };

struct StreamCase {
  Kind kind;
  // Passed to set_buffer for files and scratch files. For a memory stream it only enters the seed
  // and the test's name.
  size_t buffer;
};

// Gives names such as File7 or Scratch13. GoogleTest needs them unique within the suite, so no two
// cases may share both kind and buffer.
std::string case_name(const ::testing::TestParamInfo<StreamCase>& info) {
  const char* kind = info.param.kind == Kind::File ? "File" : info.param.kind == Kind::Memory ? "Memory" : "Scratch";
  return std::string(kind) + std::to_string(info.param.buffer);
}

class StreamModelTest : public ::testing::TestWithParam<StreamCase> {
 protected:
  // Returns a stream that holds initial and stands at position 0, or null when opening failed.
  StreamPtr open(const Bytes& initial) {
    StreamPtr s;
    switch (GetParam().kind) {
      case Kind::Memory:
        return open_memory(initial);
      case Kind::File:
        testing::write_file(path, initial);
        s = open_update(path);
        break;
      case Kind::Scratch:
        s = open_scratch_file();
        if (s) {
          // A scratch file has no path to fill beforehand, so the content goes in through the
          // stream itself, which is then rewound to start like the other kinds.
          write_block(*s, initial.data(), initial.size());
          rewind_stream(*s);
        }
        break;
    }
    if (s) set_buffer(*s, GetParam().buffer);
    return s;
  }
  // Must be declared before path, whose initializer uses it.
  TempDir dir;
  std::string path = dir.file("data.bin");
};

// Random interleavings of every kind of access, checked step by step against
// the model; the small buffers put window edges everywhere.
TEST_P(StreamModelTest, InterleavedAccessMatchesTheModel) {
  // The seed depends only on the case, so a failing step comes up again when the test is rerun.
  // File with buffer 7 gives 7 * 31 + 0 = 217.
  std::mt19937 rng(GetParam().buffer * 31 + static_cast<unsigned>(GetParam().kind));
  Model model;
  model.data = testing::random_bytes(3000, 7);
  StreamPtr s = open(model.data);
  ASSERT_TRUE(s);
  // n is a divisor and must not be zero; the ranges built from the content's size add 100 or more,
  // so they hold for empty content too.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    switch (pick(10)) {
      case 0:
      case 1: {
        ASSERT_EQ(stream_get(*s), model.get());
        break;
      }
      case 2:
      case 3: {
        uint8_t b = static_cast<uint8_t>(rng());
        stream_put(*s, b);
        model.put(b);
        break;
      }
      case 4: {
        // About one block in three may be up to 8999 bytes long, past the largest buffer of 5000;
        // the others have 0 to 39 bytes.
        size_t n = pick(3) == 0 ? pick(9000) : pick(40);
        Bytes got(n);
        // Cut to the count returned, since a read that meets the end is short; the comparison then
        // covers length and bytes.
        got.resize(read_block(*s, got.data(), n));
        ASSERT_EQ(got, model.read(n));
        break;
      }
      case 5: {
        Bytes b = testing::random_bytes(pick(3) == 0 ? pick(9000) : pick(40), rng());
        ASSERT_EQ(write_block(*s, b.data(), b.size()), b.size());
        model.write(b);
        break;
      }
      case 6: {
        // Reaches up to 99 bytes past the end, so that a later write has to leave a gap of zeros.
        uint64_t to = pick(static_cast<uint32_t>(model.data.size() + 100));
        ASSERT_TRUE(seek_stream(*s, to));
        model.pos = to;
        break;
      }
      case 7: {
        int64_t delta = static_cast<int64_t>(pick(200)) - 100;
        if (static_cast<int64_t>(model.pos) + delta < 0) {
          // A move to before the start must fail. The model's position is left alone, so the check
          // after the switch also proves that the stream did not move.
          EXPECT_FALSE(seek_relative(*s, delta));
        } else {
          ASSERT_TRUE(seek_relative(*s, delta));
          model.pos = static_cast<uint64_t>(static_cast<int64_t>(model.pos) + delta);
        }
        break;
      }
      case 8: {
        if (pick(4) == 0) {
          // The new length may cut the content, even to nothing, or extend it, whatever the buffer
          // holds at that moment.
          uint64_t n = pick(static_cast<uint32_t>(model.data.size() + 3000));
          ASSERT_TRUE(set_file_length(*s, n));
          model.set_length(n);
        } else {
          ASSERT_TRUE(flush_stream(*s));
        }
        break;
      }
      case 9: {
        auto len = file_length(*s);
        ASSERT_TRUE(len);
        // The model counts bytes as soon as they are put, so the length must include those not yet
        // flushed.
        ASSERT_EQ(*len, model.data.size());
        break;
      }
    }
    ASSERT_EQ(tell_stream(*s), model.pos);
    // Short reads at the end and refused seeks must not count as stream errors.
    ASSERT_FALSE(stream_error(*s));
  }
  // The whole content, read back through the stream and, for a file, from disk.
  rewind_stream(*s);
  // Asks for ten bytes more than expected, so that surplus content would show.
  Bytes all(model.data.size() + 10);
  all.resize(read_block(*s, all.data(), all.size()));
  EXPECT_EQ(all, model.data);
  if (GetParam().kind == Kind::Memory) {
    EXPECT_EQ(memory_contents(*s), model.data);
  }
  EXPECT_TRUE(close_stream(s));
  if (GetParam().kind == Kind::File) {
    // Read from disk only after the close, when no byte can still be waiting in the stream.
    EXPECT_EQ(testing::read_file(path), model.data);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamModelTest,
                         ::testing::Values(StreamCase{Kind::File, 1}, StreamCase{Kind::File, 7},
                                           StreamCase{Kind::File, 64}, StreamCase{Kind::File, 5000},
                                           StreamCase{Kind::Scratch, 13}, StreamCase{Kind::Scratch, 5000},
                                           StreamCase{Kind::Memory, 5000}),
                         case_name);

TEST(StreamTest, BufferedWritesReachTheFileWhenClosed) {
  TempDir dir;
  std::string path = dir.file("out.bin");
  Bytes data = testing::random_bytes(123457, 3);
  StreamPtr s = open_create_write(path);
  ASSERT_TRUE(s);
  for (size_t i = 0; i < 1000; ++i) stream_put(*s, data[i]);
  write_block(*s, data.data() + 1000, data.size() - 1000);
  // The length is already right while the stream is open and some bytes may still be pending.
  EXPECT_EQ(*file_length(*s), data.size());
  EXPECT_TRUE(close_stream(s));
  // close_stream takes the pointer by reference and leaves it empty.
  EXPECT_FALSE(s);
  EXPECT_EQ(testing::read_file(path), data);
}

// Named files are flushed early while they are written (every few MiB, in
// the background where the host can): files written side by side, synced
// in either order or closed unsynced, each end up with exactly their bytes.
TEST(StreamTest, LargeFilesWrittenSideBySideAreSyncedWhole) {
  TempDir dir;
  for (bool first_synced_first : {true, false}) {
    SCOPED_TRACE(first_synced_first);
    const std::string paths[3] = {dir.file("a.bin"), dir.file("b.bin"), dir.file("c.bin")};
    Bytes data[3];
    StreamPtr s[3];
    for (int i = 0; i < 3; ++i) {
      // The sizes differ by 777 bytes and the seeds by one, so bytes that land in the wrong file
      // or at the wrong offset show up in the comparison.
      data[i] = testing::random_bytes((5 << 20) + 777 * static_cast<size_t>(i), 11 + i);
      s[i] = open_create(paths[i]);
      ASSERT_TRUE(s[i]);
    }
    // Pieces of changing sizes, below and above the buffer's, in turn.
    std::mt19937 rng(first_synced_first ? 1 : 2);
    size_t done[3] = {};
    for (bool more = true; more;) {
      more = false;
      for (int i = 0; i < 3; ++i) {
        // The random part is at least 1, so n is 0 only for a file that is complete. The outer
        // loop ends after a round in which no file had anything left.
        const size_t n = std::min<size_t>(data[i].size() - done[i], 1 + rng() % 300000);
        if (n == 0) continue;
        EXPECT_EQ(write_block(*s[i], data[i].data() + done[i], n), n);
        done[i] += n;
        more = true;
      }
    }
    // The third is closed unsynced; its descriptor's number is free for the next file.
    EXPECT_TRUE(close_stream(s[2]));
    StreamPtr late = open_create(dir.file("d.bin"));
    ASSERT_TRUE(late);
    write_block(*late, data[2].data(), data[2].size());
    const int order[2] = {first_synced_first ? 0 : 1, first_synced_first ? 1 : 0};
    for (int i : order) EXPECT_TRUE(sync_stream(*s[i]));
    EXPECT_TRUE(sync_stream(*late));
    for (int i : order) EXPECT_TRUE(close_stream(s[i]));
    EXPECT_TRUE(close_stream(late));
    // Comparing to a bool keeps megabytes of content out of the failure message, which names the
    // file by its index.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::read_file(paths[i]) == data[i], true) << i;
    EXPECT_EQ(testing::read_file(dir.file("d.bin")) == data[2], true);
  }
}

TEST(StreamTest, DestructorWritesPendingBytes) {
  TempDir dir;
  std::string path = dir.file("out.bin");
  {
    // The stream is not closed by hand: leaving the block destroys it, and that alone has to write
    // the three bytes.
    StreamPtr s = open_create(path);
    ASSERT_TRUE(s);
    write_block(*s, "abc", 3);
  }
  EXPECT_EQ(testing::read_file(path), testing::to_bytes("abc"));
}

TEST(StreamTest, ReadingStopsAtTheEndAndSeekingClearsIt) {
  TempDir dir;
  std::string path = dir.file("in.bin");
  testing::write_file(path, std::string("xy"));
  StreamPtr s = open_read(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(stream_get(*s), 'x');
  EXPECT_EQ(stream_get(*s), 'y');
  EXPECT_EQ(stream_get(*s), -1);
  EXPECT_TRUE(s->at_end);
  EXPECT_FALSE(stream_error(*s));
  // The failed read left the position at 2, so one step back lands on the y. The seek also clears
  // at_end.
  ASSERT_TRUE(seek_relative(*s, -1));
  EXPECT_FALSE(s->at_end);
  EXPECT_EQ(stream_get(*s), 'y');
}

TEST(StreamTest, WritingToAReadOnlyStreamSetsTheError) {
  TempDir dir;
  std::string path = dir.file("in.bin");
  testing::write_file(path, std::string("xy"));
  StreamPtr s = open_read(path);
  ASSERT_TRUE(s);
  // The put gives no result to test here, so the refusal is seen in the error flag. The file on
  // disk stays unchanged.
  stream_put(*s, 'z');
  EXPECT_TRUE(stream_error(*s));
  clear_stream_error(*s);
  EXPECT_FALSE(stream_error(*s));
  EXPECT_EQ(testing::read_file(path), testing::to_bytes("xy"));
}

TEST(StreamTest, SetFileLengthCutsAndExtendsWithZeros) {
  TempDir dir;
  std::string path = dir.file("f.bin");
  testing::write_file(path, std::string("abcdef"));
  StreamPtr s = open_update(path);
  ASSERT_TRUE(s);
  ASSERT_EQ(stream_get(*s), 'a');  // a read window is held while the length changes
  stream_put(*s, 'B');
  // The content is aBcdef and the position 2. Cutting to 3 keeps that position, so the next read
  // gives c and the one after it meets the end.
  ASSERT_TRUE(set_file_length(*s, 3));
  EXPECT_EQ(*file_length(*s), 3u);
  EXPECT_EQ(stream_get(*s), 'c');
  EXPECT_EQ(stream_get(*s), -1);
  // The bytes cut off before, d, e and f, must not come back: the extension reads as zeros.
  ASSERT_TRUE(set_file_length(*s, 6));
  ASSERT_TRUE(seek_stream(*s, 0));
  Bytes got(10);
  got.resize(read_block(*s, got.data(), got.size()));
  EXPECT_EQ(got, (Bytes{'a', 'B', 'c', 0, 0, 0}));
  ASSERT_TRUE(close_stream(s));
  EXPECT_EQ(testing::read_file(path), (Bytes{'a', 'B', 'c', 0, 0, 0}));
}

TEST(StreamTest, WritingPastTheEndLeavesZerosInTheGap) {
  TempDir dir;
  std::string path = dir.file("f.bin");
  for (bool memory : {false, true}) {
    StreamPtr s = memory ? open_memory() : open_create(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(seek_stream(*s, 3));
    stream_put(*s, 'x');
    // Reading back without a flush or a close must already show the pending byte.
    ASSERT_TRUE(seek_stream(*s, 0));
    Bytes got(8);
    got.resize(read_block(*s, got.data(), got.size()));
    EXPECT_EQ(got, (Bytes{0, 0, 0, 'x'})) << memory;
  }
}

TEST(StreamTest, PositionsBeyondFourGibibytesAreKept) {
  TempDir dir;
  std::string path = dir.file("big.bin");
  // 5368709123, which needs more than 32 bits: cut to 32 it would become 1073741827, and the
  // checks on position and length would fail.
  const uint64_t far = (uint64_t{5} << 30) + 3;  // a sparse file
  StreamPtr s = open_create(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE(seek_stream(*s, far));
  stream_put(*s, 'x');
  EXPECT_EQ(tell_stream(*s), far + 1);
  EXPECT_EQ(file_length(*s), far + 1);
  ASSERT_TRUE(close_stream(s));
  EXPECT_EQ(std::filesystem::file_size(path), far + 1);
  s = open_read(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE(seek_stream(*s, far - 1));
  EXPECT_EQ(stream_get(*s), 0);
  EXPECT_EQ(stream_get(*s), 'x');
  EXPECT_EQ(stream_get(*s), -1);
}

TEST(StreamTest, MemoryStreamsGrowAndReportTheirContent) {
  Bytes initial = {1, 2, 3};
  StreamPtr s = open_memory(initial);
  EXPECT_EQ(stream_get(*s), 1);
  stream_put(*s, 9);
  Bytes more = testing::random_bytes(100000, 5);
  write_block(*s, more.data(), more.size());
  // The read took the 1, the put replaced the 2 with 9, and the block began over the 3, so nothing
  // else of the initial content is left.
  Bytes expect = {1, 9};
  expect.insert(expect.end(), more.begin(), more.end());
  EXPECT_EQ(memory_contents(*s), expect);
  EXPECT_EQ(tell_stream(*s), expect.size());
  EXPECT_EQ(stream_get(*s), -1);
  EXPECT_TRUE(s->at_end);
  stream_put(*s, 7);  // writing goes on after the content was taken
  expect.push_back(7);
  EXPECT_EQ(memory_contents(*s), expect);
  // Cutting to 1 and extending to 3 must give zeros, not the bytes that stood there. The position
  // is far past the end by now, which does not affect the content reported.
  ASSERT_TRUE(set_file_length(*s, 1));
  ASSERT_TRUE(set_file_length(*s, 3));
  EXPECT_EQ(memory_contents(*s), (Bytes{1, 0, 0}));
  EXPECT_TRUE(close_stream(s));
}

TEST(StreamTest, MemoryStreamsNeverAskTheFaultHook) {
  int asked = 0;
  // Counts the call and returns true, so a memory stream that did ask would also fail its
  // operation. The hook refers to a local variable and is removed before that goes away.
  set_fault_hook([&](FaultPoint, std::string_view) { return ++asked, true; });
  StreamPtr s = open_memory();
  Bytes data = testing::random_bytes(20000, 1);
  write_block(*s, data.data(), data.size());
  EXPECT_TRUE(flush_stream(*s));
  EXPECT_TRUE(sync_stream(*s));
  EXPECT_FALSE(stream_error(*s));
  EXPECT_TRUE(close_stream(s));
  set_fault_hook(nullptr);
  EXPECT_EQ(asked, 0);
}

// Failing writes as the system gives them: the error shows at the flush, stays
// set, and closing reports it.
TEST(StreamTest, InjectedWriteFaultSetsTheErrorIndicator) {
  TempDir dir;
  std::string path = dir.file("work.tmp");
  StreamPtr s = open_create(path);
  ASSERT_TRUE(s);
  std::vector<std::string> seen;
  set_fault_hook([&](FaultPoint p, std::string_view where) {
    if (p == FaultPoint::Write) seen.emplace_back(where);
    return p == FaultPoint::Write;
  });
  write_block(*s, "hello", 5);
  EXPECT_FALSE(stream_error(*s));  // still in the buffer
  errno = 0;
  EXPECT_FALSE(flush_stream(*s));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(stream_error(*s));
  set_fault_hook(nullptr);
  // The hook was asked about one write, under the stream's own path, and not before the flush.
  EXPECT_EQ(seen, std::vector<std::string>{path});
  write_block(*s, "x", 1);
  // A flush reports its own outcome, so it succeeds once the fault is gone, while the flag from
  // the earlier failure stays and makes the close return false.
  EXPECT_TRUE(flush_stream(*s));
  EXPECT_TRUE(stream_error(*s));  // sticky
  EXPECT_FALSE(close_stream(s));
}

TEST(StreamTest, InjectedFaultsFailTheirOperations) {
  TempDir dir;
  struct Case {
    FaultPoint point;
    int err;
  };
  for (Case c : {Case{FaultPoint::Flush, ENOSPC}, Case{FaultPoint::Sync, ENOSPC}, Case{FaultPoint::Create, EIO},
                 Case{FaultPoint::Scratch, EIO}}) {
    SCOPED_TRACE(static_cast<int>(c.point));
    std::string path = dir.file("f");
    path += std::to_string(static_cast<int>(c.point));
    // Opened and given a byte before the hook is set, so that only the operation chosen below can
    // meet the fault.
    StreamPtr s = open_create(path);
    ASSERT_TRUE(s);
    stream_put(*s, 'a');
    set_fault_hook([&](FaultPoint p, std::string_view) { return p == c.point; });
    errno = 0;
    // Stays true if no case below runs or the fault is not noticed, and the check after the switch
    // then fails.
    bool ok = true;
    switch (c.point) {
      case FaultPoint::Flush:
        ok = flush_stream(*s);
        EXPECT_TRUE(stream_error(*s));
        break;
      case FaultPoint::Sync:
        ok = sync_stream(*s);
        EXPECT_TRUE(stream_error(*s));
        break;
      case FaultPoint::Create:
        ok = open_create(dir.file("new")) != nullptr;
        break;
      case FaultPoint::Scratch:
        ok = open_scratch_file() != nullptr;
        break;
      default:
        break;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(errno, c.err);
    set_fault_hook(nullptr);
    // A creation that fails must leave no file behind.
    EXPECT_FALSE(file_exists(dir.file("new")));
  }
}

TEST(StreamTest, ScratchFilesLeaveNoDirectoryEntry) {
  TempDir dir;
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  std::string old_tmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  StreamPtr s = open_scratch_file();
  // TMPDIR is put back right after the open, before an ASSERT can leave the test and pass the
  // changed value on to later ones.
  if (old_tmpdir.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", old_tmpdir.c_str(), 1);
  }
  ASSERT_TRUE(s);
  EXPECT_TRUE(testing::list_dir(dir.path().string()).empty());
  Bytes data = testing::random_bytes(20000, 9);
  write_block(*s, data.data(), data.size());
  rewind_stream(*s);
  Bytes got(data.size());
  EXPECT_EQ(read_block(*s, got.data(), got.size()), data.size());
  EXPECT_EQ(got, data);
  EXPECT_TRUE(s->path.empty());
  EXPECT_TRUE(close_stream(s));
  EXPECT_TRUE(testing::list_dir(dir.path().string()).empty());
}

TEST(StreamTest, ADirectoryIsRefusedWhereAFileIsExpected) {
  TempDir dir;
  std::string sub = dir.file("sub");
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  errno = 0;
  EXPECT_FALSE(open_read(sub));
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_FALSE(open_update(sub));
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_FALSE(open_create(sub));
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  // A device is neither a directory nor a regular file; it is refused with EINVAL.
  EXPECT_FALSE(open_read("/dev/null"));
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_FALSE(open_read(dir.file("missing")));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace brindlex
