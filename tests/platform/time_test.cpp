/*
 * Converts between packed DOS date and time values, which hold local time, and the modification
 * times of a real file. A test picks a zone, sets the time through a stream or directly on the
 * file, and compares what the platform functions and stat report with values built by pack() and
 * utc(). The zone is process-wide: the fixture saves TZ before each test and restores it
 * afterwards, and each change must be followed by reload_time_zone().
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::TempDir;

// Time zones as POSIX rules, so that no zone database is needed.
constexpr const char* kUtc = "UTC0";
// A POSIX offset is what must be added to local time to reach UTC, so 5 lies west of Greenwich and
// -9 east. Daylight time runs from the second Sunday in March to the first in November.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";  // UTC-4 in summer
constexpr const char* kTokyo = "JST-9";                     // UTC+9

class FileTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Kept apart from the value, so that a TZ that was not set is removed again rather than set to
    // something.
    had_tz = tz != nullptr;
    if (tz) old_tz = tz;
    path = dir.file("f.bin");
    testing::write_file(path, std::string("data"));
  }
  void TearDown() override {
    if (had_tz) {
      setenv("TZ", old_tz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    reload_time_zone();
  }
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    reload_time_zone();
  }
  struct stat status() const {
    struct stat st;
    // EXPECT, since an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st;
  }
  void set_mtime(time_t when) const {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  TempDir dir;
  std::string path;
  bool had_tz = false;
  std::string old_tz;
};

// The year from 1980 takes the top seven bits, then four for the month and five for the day; the
// time has five for the hour, six for the minute and five for half the seconds. 2023-06-15
// 12:34:56 gives 0x56CF and 0x645C. Nothing is checked, so tests can build impossible dates too.
FileDateTime pack(int year, int month, int day, int hour, int minute, int second) {
  return make_file_date_time(static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day),
                             static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2));
}

time_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm ignores TZ, so the expected instants do not depend on the zone under test.
  return timegm(&t);
}

// The packed value is local time: the same value is a different instant in
// each zone, and the instant on disk reads back as the zone's local time.
TEST_F(FileTimeTest, PackedTimeIsLocalTimeInEveryZone) {
  struct Case {
    const char* tz;
    time_t instant;  // of 2023-06-15 12:34:56 local
  };
  FileDateTime when = pack(2023, 6, 15, 12, 34, 56);
  for (Case c : {Case{kUtc, utc(2023, 6, 15, 12, 34, 56)}, Case{kNewYork, utc(2023, 6, 15, 16, 34, 56)},
                 Case{kTokyo, utc(2023, 6, 15, 3, 34, 56)}}) {
    SCOPED_TRACE(c.tz);
    use_zone(c.tz);
    StreamPtr s = open_update(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(set_file_time(*s, when));
    EXPECT_EQ(get_file_time(*s), when);
    ASSERT_TRUE(close_stream(s));
    EXPECT_EQ(status().st_mtime, c.instant);
    EXPECT_EQ(get_path_time(path), when);
  }
  // Read in another zone, the same instant is another local time.
  use_zone(kUtc);
  // The Tokyo case ran last and left the file at 03:34:56 UTC, so the order of the cases matters
  // here.
  EXPECT_EQ(get_path_time(path), pack(2023, 6, 15, 3, 34, 56));
}

TEST_F(FileTimeTest, OddSecondsAreHalved) {
  use_zone(kNewYork);
  set_mtime(utc(2001, 1, 2, 8, 4, 59));  // 03:04:59 EST
  // January is outside daylight time, so 08:04:59 UTC is 03:04:59. 59 / 2 is stored as 29, which
  // stands for second 58.
  EXPECT_EQ(get_path_time(path), pack(2001, 1, 2, 3, 4, 58));
}

TEST_F(FileTimeTest, YearsDosCannotHoldAreRefused) {
  use_zone(kUtc);
  struct Case {
    time_t instant;
    bool held;
  };
  // Seven bits of year end at 1980 + 127 = 2107. The instant 0 lies in 1970, before the range.
  for (Case c : {Case{utc(1979, 12, 31, 23, 59, 59), false}, Case{utc(1980, 1, 1, 0, 0, 0), true},
                 Case{utc(2107, 12, 31, 23, 59, 59), true}, Case{utc(2108, 1, 1, 0, 0, 0), false},
                 Case{0, false}}) {
    SCOPED_TRACE(c.instant);
    set_mtime(c.instant);
    EXPECT_EQ(get_path_time(path).has_value(), c.held);
    StreamPtr s = open_read(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(get_file_time(*s).has_value(), c.held);
  }
  // The same edge seen from a zone east of Greenwich: 1979-12-31 20:00 UTC is
  // already 1980 in Tokyo.
  use_zone(kTokyo);
  set_mtime(utc(1979, 12, 31, 20, 0, 0));
  EXPECT_EQ(get_path_time(path), pack(1980, 1, 1, 5, 0, 0));
}

TEST_F(FileTimeTest, EdgesOfTheRangeAreSetExactly) {
  use_zone(kUtc);
  StreamPtr s = open_update(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE(set_file_time(*s, pack(1980, 1, 1, 0, 0, 0)));
  EXPECT_EQ(status().st_mtime, utc(1980, 1, 1, 0, 0, 0));
  ASSERT_TRUE(set_file_time(*s, pack(2107, 12, 31, 23, 59, 58)));
  EXPECT_EQ(status().st_mtime, utc(2107, 12, 31, 23, 59, 58));
}

TEST_F(FileTimeTest, ValuesThatNameNoDateAreRefused) {
  use_zone(kUtc);
  StreamPtr s = open_update(path);
  ASSERT_TRUE(s);
  // Each value fits its bit field, as 24 does in five bits and 60 in six, so only a check against
  // the calendar can refuse it. Second 60 is stored as 30.
  for (FileDateTime bad : {pack(2001, 0, 1, 0, 0, 0), pack(2001, 13, 1, 0, 0, 0), pack(2001, 1, 0, 0, 0, 0),
                           pack(2001, 2, 29, 0, 0, 0), pack(2001, 4, 31, 0, 0, 0), pack(2001, 1, 1, 24, 0, 0),
                           pack(2001, 1, 1, 0, 60, 0), pack(2001, 1, 1, 0, 0, 60)}) {
    SCOPED_TRACE(bad);
    errno = 0;
    EXPECT_FALSE(set_file_time(*s, bad));
    EXPECT_EQ(errno, EINVAL);
  }
  // 2000 was a leap year, unlike 2001 above.
  EXPECT_TRUE(set_file_time(*s, pack(2000, 2, 29, 0, 0, 0)));
}

// Pending bytes are written before the time is set, so closing does not move
// it; the access time is left alone.
TEST_F(FileTimeTest, SettingWritesPendingBytesAndKeepsTheAccessTime) {
  use_zone(kUtc);
  time_t accessed = utc(2010, 5, 5, 5, 5, 5);
  struct timespec times[2] = {{accessed, 0}, {accessed, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  StreamPtr s = open_update(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE(seek_stream(*s, 4));
  write_block(*s, "more", 4);
  ASSERT_TRUE(set_file_time(*s, pack(1999, 12, 31, 23, 59, 58)));
  ASSERT_TRUE(close_stream(s));
  // Taken before the content is read back, because that read may move the access time.
  struct stat st = status();
  EXPECT_EQ(st.st_mtime, utc(1999, 12, 31, 23, 59, 58));
  EXPECT_EQ(st.st_atime, accessed);
  EXPECT_EQ(testing::read_file(path), testing::to_bytes("datamore"));
}

}  // namespace
}  // namespace brindlex
