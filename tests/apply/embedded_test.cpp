// Embedded-block patching: the body taken out of a file's block chain, and
// the rewritten file (prefix, new body, trailer, tail) swapped in under the
// target's name, on real files in a temporary directory.
#include "apply/embedded.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "container/chain.h"
#include "support/test_support.h"
#include "verify/checks.h"

namespace brindlex {
namespace {

using testing::Bytes;
using testing::list_dir;
using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// DOS times count in two-second units, so 14 seconds packs as 7 and unpacks as 14; an odd second
// could not come back exactly and the date checks would be off by one.
constexpr time_t kOldMtime = 1710412214;  // 2024-03-14 10:30:14 UTC, an even second

// A block's body: its id word, then n - 2 bytes.
Bytes body_of(uint16_t id, size_t n, uint32_t seed) {
  Bytes b = random_bytes(n, seed);
  // The id is stored low byte first, so 0x1234 becomes 34 12. These two writes need n to be at
  // least 2, and n counts the id word.
  b[0] = static_cast<uint8_t>(id);
  b[1] = static_cast<uint8_t>(id >> 8);
  return b;
}

// The 14 trailer bytes closing a body of n bytes; kind and reserved bytes
// that a rewrite must keep as they are.
Bytes trailer_of(size_t n, uint8_t kind = kTrailerKind, uint8_t reserved = 0) {
  BlockTrailer t;
  t.kind = kind;
  t.reserved.fill(reserved);
  // The stored length covers body and trailer together: a body of 5000 bytes gets 5014.
  t.length = static_cast<uint32_t>(n + kTrailerSize);
  Bytes raw(kTrailerSize);
  write_trailer(t, raw.data());
  return raw;
}

Bytes block_of(const Bytes& body, uint8_t kind = kTrailerKind, uint8_t reserved = 0) {
  Bytes b = body;
  const Bytes t = trailer_of(body.size(), kind, reserved);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  // An empty part adds nothing, which lets a caller pass an empty tail for a file whose patched
  // block comes last.
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct FileState {
  Bytes bytes;
  mode_t mode = 0;
  time_t mtime = 0;
  // Comparing all three members at once lets a single check catch changed content, changed
  // permission bits or a changed date.
  bool operator==(const FileState&) const = default;
};

FileState state_of(const std::string& path) {
  struct stat st;
  // A fatal ASSERT needs a function returning void, so a failed stat is only reported here and the
  // function goes on.
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  return {read_file(path), static_cast<mode_t>(st.st_mode & 07777), st.st_mtime};
}

class EmbeddedTest : public ::testing::Test {
 protected:
  // The time zone is fixed because a packed DOS time names no zone, and kOldMtime is matched as
  // UTC. The name counter is reset so that work file names are predictable; the failure test picks
  // out its file by the name ending in _T_00002.TMP. Source and target are the same path, so each
  // patch replaces the file it reads.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    reload_time_zone();
    reset_unique_name_counter();
    paths_.source = paths_.target = dir_.file("HOST");
    paths_.work = dir_.file("_T_00001.TMP");
    paths_.backup = dir_.file("HOST.000");
  }
  // The hooks capture locals by reference. Clearing here covers a test that a fatal assertion ends
  // early, before its own reset, so that no hook outlives what it refers to.
  void TearDown() override { set_fault_hook(nullptr); }

  // The target on disk, executable and dated in the past.
  void put_target(const Bytes& bytes) {
    // Writing comes first because it would set the modification time to now; the date is put back
    // last. UTIME_OMIT leaves the access time alone.
    write_file(paths_.source, bytes);
    ASSERT_EQ(chmod(paths_.source.c_str(), 0751), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {kOldMtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, paths_.source.c_str(), times, 0), 0);
  }

  // Finds the block as the driver does, puts the new body (with its carried
  // tail) into the work file as the completed work file holds it, and
  // writes it back.
  WriteBackResult write_back(uint16_t id, const Bytes& new_body, uint32_t carried_tail = 0) {
    StreamPtr target = open_update(paths_.source);
    EXPECT_TRUE(target);
    EmbeddedBlock block;
    // The date is read from the open target before the swap, since the rewritten file has to carry
    // it afterwards.
    block.date_time = get_file_time(*target);
    // The search fills in the trailer and returns where the body starts. Zero is taken as not
    // found, so this helper needs bytes ahead of the block, which each test supplies.
    block.offset = find_block_by_id(*target, block.trailer, id);
    EXPECT_NE(block.offset, 0u);
    StreamPtr work = create_work_file(paths_.work);
    EXPECT_EQ(write_block(*work, new_body.data(), new_body.size()), new_body.size());
    EXPECT_TRUE(sync_stream(*work));
    PatchEntry entry;
    entry.block_id = id;
    // The entry's length leaves out the carried tail. With a body of 1714 bytes that ends in a
    // 314-byte block, it is 1400.
    entry.new_length = static_cast<uint32_t>(new_body.size() - carried_tail);
    uint8_t buffer[10000];
    WriteBackResult r = write_back_block(target, block, work, entry, carried_tail, paths_, buffer,
                                         sizeof buffer, restamp_);
    EXPECT_FALSE(work) << "the work file is closed";
    return r;
  }

  std::vector<std::string> files() const { return list_dir(dir_.path().string()); }

  TempDir dir_;
  EntryPaths paths_;
  RestampRecord restamp_;
};

// ---------------------------------------------------------------- extract

TEST_F(EmbeddedTest, TheBodyIsTakenOutAndTheTargetOnlyRead) {
  const Bytes prefix = random_bytes(300, 1), body = body_of(0x1234, 5000, 2);
  const Bytes tail = block_of(body_of(0x4321, 700, 3));
  put_target(cat({prefix, block_of(body), tail}));
  const FileState before = state_of(paths_.source);

  StreamPtr target = open_update(paths_.source);
  EmbeddedBlock block;
  block.offset = find_block_by_id(*target, block.trailer, 0x1234);
  // The block with id 0x4321 lies behind the wanted one, so the walk from the end has to step over
  // it to arrive at offset 300.
  ASSERT_EQ(block.offset, prefix.size());
  StreamPtr old_image;
  uint8_t buffer[1000];  // several pieces
  ASSERT_EQ(extract_block(*target, block, buffer, sizeof buffer, old_image), EmbeddedStatus::Done);
  // The extracted body is handed over rewound, ready to be read from its start.
  EXPECT_EQ(tell_stream(*old_image), 0u);
  // One byte more than expected is asked for, so a scratch file that is too long shows up as a
  // larger count.
  Bytes got(body.size() + 1);
  EXPECT_EQ(read_block(*old_image, got.data(), got.size()), body.size());
  got.resize(body.size());
  EXPECT_EQ(got, body);
  // The target is closed before its state is compared, so that anything written out at closing
  // would be seen too.
  close_stream(target);
  EXPECT_EQ(state_of(paths_.source), before);
}

TEST_F(EmbeddedTest, AScratchFileThatCannotBeMadeOrFilledFailsTheExtraction) {
  put_target(cat({random_bytes(300, 1), block_of(body_of(0x1234, 5000, 2))}));
  struct Case {
    FaultPoint point;
    EmbeddedStatus status;
  } cases[] = {
      {FaultPoint::Scratch, EmbeddedStatus::NoScratch},
      {FaultPoint::Write, EmbeddedStatus::ReadFailed},  // a full scratch directory
  };
  for (const Case& c : cases) {
    StreamPtr target = open_update(paths_.source);
    EmbeddedBlock block;
    block.offset = find_block_by_id(*target, block.trailer, 0x1234);
    // The scratch file has no name; the target is never written.
    set_fault_hook([&](FaultPoint point, std::string_view path) {
      return point == c.point && path.empty();
    });
    StreamPtr old_image;
    uint8_t buffer[1000];
    // Clearing errno first ensures that an ENOSPC found below comes from this call and not from an
    // earlier case.
    errno = 0;
    EXPECT_EQ(extract_block(*target, block, buffer, sizeof buffer, old_image), c.status);
    EXPECT_FALSE(old_image);
    if (c.status == EmbeddedStatus::ReadFailed) {
      EXPECT_EQ(errno, ENOSPC);
    }
    set_fault_hook(nullptr);
  }
}

// ---------------------------------------------------------------- write-back

TEST_F(EmbeddedTest, TheNewBodyTakesTheBlocksPlaceAndTheBlocksBehindFollowIt) {
  struct Case {
    const char* what;
    bool block_behind;
    int growth;
  } cases[] = {
      {"last block, 100 bytes shorter", false, -100},
      {"last block, 100 bytes longer", false, 100},
      {"middle block, 100 bytes shorter", true, -100},
      {"middle block, 3000 bytes longer", true, 3000},  // past the old tail's start
      {"middle block, same length", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_unique_name_counter();
    // The record is emptied for each case, so that finding it set below proves this write-back did
    // it.
    restamp_ = {};
    const Bytes prefix = cat({random_bytes(400, 1), block_of(body_of(0x1111, 600, 2))});
    const Bytes old_body = body_of(0x1234, 2000, 3);
    // The patched block's trailer has its own kind and reserved bytes.
    const Bytes old_block = block_of(old_body, 0x51, 0xA5);
    const Bytes tail = c.block_behind ? block_of(body_of(0x9999, 900, 4)) : Bytes{};
    put_target(cat({prefix, old_block, tail}));

    // A negative growth is converted to an unsigned value and the sum wraps round to the right
    // size: 2000 with -100 gives 1900. In the 3000-byte case the block starts at 1014 and the old
    // tail at 3028, while the new body ends at 6014, so a tail not copied from the old file in
    // time would be lost.
    const Bytes new_body = body_of(0x1234, old_body.size() + c.growth, 5);
    const WriteBackResult r = write_back(0x1234, new_body);
    ASSERT_EQ(r.status, EmbeddedStatus::Done);

    const FileState after = state_of(paths_.source);
    EXPECT_EQ(after.bytes, cat({prefix, new_body, trailer_of(new_body.size(), 0x51, 0xA5), tail}));
    EXPECT_EQ(after.mode, 0751u) << "the permission bits are kept";
    EXPECT_EQ(after.mtime, kOldMtime) << "the date and time are kept";
    EXPECT_EQ(files(), std::vector<std::string>{"HOST"}) << "no work file, no backup";
    EXPECT_TRUE(restamp_.set);
    EXPECT_EQ(restamp_.path, paths_.source);

    // The backward walk still finds every block.
    StreamPtr f = open_read(paths_.source);
    BlockTrailer t;
    // Each search overwrites t, so the length check has to follow the search for 0x1234 directly.
    // The expected offsets are 400 and 1014, and in the 3000-byte case 6028 for the block behind.
    EXPECT_EQ(find_block_by_id(*f, t, 0x1111), 400u);
    EXPECT_EQ(find_block_by_id(*f, t, 0x1234), prefix.size());
    EXPECT_EQ(t.length, new_body.size() + kTrailerSize);
    if (c.block_behind) {
      EXPECT_EQ(find_block_by_id(*f, t, 0x9999), prefix.size() + new_body.size() + kTrailerSize);
    }
  }
}

TEST_F(EmbeddedTest, ABodyEndingInWholeBlocksKeepsThemAndTheTrailerCountsThem) {
  // The old body is the old image followed by a block of its own, which the
  // length check on the body found and the completed work file carries
  // behind the new image.
  const Bytes inner = block_of(body_of(0x2222, 300, 6));
  const Bytes old_image = body_of(0x1234, 1500, 7), new_image = body_of(0x1234, 1400, 8);
  const Bytes prefix = random_bytes(250, 9), tail = block_of(body_of(0x9999, 500, 10));
  put_target(cat({prefix, block_of(cat({old_image, inner})), tail}));

  const Bytes new_body = cat({new_image, inner});
  ASSERT_EQ(write_back(0x1234, new_body, static_cast<uint32_t>(inner.size())).status,
            EmbeddedStatus::Done);
  // The outer trailer counts the inner block as part of the body: 1714 + 14 = 1728.
  EXPECT_EQ(read_file(paths_.source), cat({prefix, block_of(new_body), tail}));

  // Taken out again, the body still ends in its block.
  StreamPtr target = open_update(paths_.source);
  EmbeddedBlock block;
  block.offset = find_block_by_id(*target, block.trailer, 0x1234);
  StreamPtr body;
  uint8_t buffer[10000];
  ASSERT_EQ(extract_block(*target, block, buffer, sizeof buffer, body), EmbeddedStatus::Done);
  // The body is 314 bytes longer than the 1400 asked for. The check still passes, because the
  // surplus is a whole block, and reports it as the carried tail.
  const LengthVerdict v = check_length(*body, static_cast<uint32_t>(new_image.size()));
  EXPECT_TRUE(v.passed);
  EXPECT_EQ(v.carried_tail, inner.size());
}

TEST_F(EmbeddedTest, AFailureOnTheWayLeavesTheTargetAsItWasAndNoWorkFile) {
  // Prefix, body and tail are each larger than the helper's 10000-byte buffer, so copying any of
  // them takes more than one piece.
  const Bytes original = cat({random_bytes(20000, 1), block_of(body_of(0x1234, 30000, 2)),
                              block_of(body_of(0x9999, 15000, 3))});
  const Bytes new_body = body_of(0x1234, 30100, 4);
  // The rewritten file is the second work file; the first holds the new body.
  auto rewritten = [](std::string_view path) { return path.ends_with("_T_00002.TMP"); };
  auto target = [this](std::string_view path) { return path == paths_.source; };
  struct Case {
    const char* what;
    FaultPoint point;
    std::function<bool(std::string_view)> on;
    EmbeddedStatus status;
    // This value is compared only when the status is SwapFailed; the other cases leave it at its
    // default.
    ReplaceStatus swap = ReplaceStatus::Renamed;
  } cases[] = {
      {"rewritten file not created", FaultPoint::Create, rewritten, EmbeddedStatus::CreateFailed},
      {"full disk while it is written", FaultPoint::Write, rewritten, EmbeddedStatus::WriteFailed},
      {"full disk at the flush", FaultPoint::Flush, rewritten, EmbeddedStatus::WriteFailed},
      {"sync fails", FaultPoint::Sync, rewritten, EmbeddedStatus::WriteFailed},
      {"old file cannot be set aside", FaultPoint::Rename, target, EmbeddedStatus::SwapFailed,
       ReplaceStatus::SetAsideFailed},
      {"rewritten file cannot take the name", FaultPoint::Rename, rewritten,
       EmbeddedStatus::SwapFailed, ReplaceStatus::RenameFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this reset the second case would get higher-numbered work files, and the filter on
    // _T_00002.TMP would not match the rewritten one.
    reset_unique_name_counter();
    restamp_ = {};
    put_target(original);
    const FileState before = state_of(paths_.source);
    set_fault_hook([&](FaultPoint point, std::string_view path) {
      return point == c.point && c.on(path);
    });
    const WriteBackResult r = write_back(0x1234, new_body);
    set_fault_hook(nullptr);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.error, 0);
    if (c.status == EmbeddedStatus::SwapFailed) {
      EXPECT_EQ(r.swap.status, c.swap);
      // When the rewritten file cannot take the name, the old file has already been set aside and
      // has to be moved back.
      EXPECT_TRUE(r.swap.old_file_back);
    }
    if (c.status == EmbeddedStatus::WriteFailed) {
      EXPECT_EQ(r.error, ENOSPC);
    }
    EXPECT_EQ(state_of(paths_.source), before);
    EXPECT_EQ(files(), std::vector<std::string>{"HOST"});
    // A restamp is recorded only for a completed swap; the old file still has its own date.
    EXPECT_FALSE(restamp_.set);
  }
}

TEST_F(EmbeddedTest, ARewrittenFileOfFourGibibytesIsRefusedBeforeAnythingIsWritten) {
  // A sparse target just under 4 GiB whose last block grows by 100 bytes.
  constexpr uint64_t kSize = (uint64_t{1} << 32) - 60;
  const Bytes body = body_of(0x1234, 986, 1);
  {
    write_file(paths_.source, Bytes{});
    // Extending by truncate leaves a hole, so the file takes almost no disk space; only the last
    // 1000 bytes, 986 of body and 14 of trailer, are written.
    ASSERT_EQ(truncate(paths_.source.c_str(), static_cast<off_t>(kSize - 1000)), 0);
    StreamPtr f = open_update(paths_.source);
    ASSERT_TRUE(seek_stream(*f, kSize - 1000));
    const Bytes block = block_of(body);
    ASSERT_EQ(write_block(*f, block.data(), block.size()), block.size());
    ASSERT_TRUE(close_stream(f));
  }
  const WriteBackResult r = write_back(0x1234, body_of(0x1234, 1086, 2));
  EXPECT_EQ(r.status, EmbeddedStatus::TooLarge);
  EXPECT_EQ(files(), std::vector<std::string>{"HOST"});
  struct stat st;
  // Only the size is asked for, since state_of would read the whole 4 GiB into memory.
  ASSERT_EQ(stat(paths_.source.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);
  StreamPtr f = open_read(paths_.source);
  BlockTrailer t;
  EXPECT_EQ(find_block_by_id(*f, t, 0x1234), kSize - 1000);
  EXPECT_EQ(t.length, 1000u);
}

// ---------------------------------------------------------------- restamp

TEST_F(EmbeddedTest, TheRestampDatesTheRecordedFileAgain) {
  put_target(random_bytes(100, 1));
  ASSERT_EQ(chmod(paths_.source.c_str(), 0444), 0);  // needs no write access
  // One day later than the wanted date, so a restamp that does nothing can be told from one that
  // works.
  const struct timespec now[2] = {{0, UTIME_OMIT}, {kOldMtime + 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, paths_.source.c_str(), now, 0), 0);

  restamp_at_end({false, paths_.source, 0});  // nothing recorded: nothing happens
  EXPECT_EQ(state_of(paths_.source).mtime, kOldMtime + 86400);

  // 2024-03-14 10:30:14 packed as DOS does.
  const FileDateTime when =
      make_file_date_time((44 << 9) | (3 << 5) | 14, (10 << 11) | (30 << 5) | 7);
  // The date word counts years from 1980, hence 44 for 2024, and the time word holds 7 for 14
  // seconds.
  restamp_at_end({true, paths_.source, when});
  EXPECT_EQ(state_of(paths_.source).mtime, kOldMtime);

  restamp_at_end({true, dir_.file("GONE"), when});  // a file that is gone: nothing happens
  EXPECT_EQ(files(), std::vector<std::string>{"HOST"});
}

}  // namespace
}  // namespace brindlex
