// Local dates and times packed as a DOS directory entry holds them, the same
// on every host: date = (year - 1980) << 9 | month << 5 | day, time =
// hour << 11 | minute << 5 | second / 2.
#include <cerrno>

#include "platform/host.h"

namespace brindlex::detail {

namespace {

constexpr int kFirstYear = 1980;  // packed year 0
constexpr int kLastYear = 2107;   // packed year 127

// Valid only for months 1 to 12, since month - 1 indexes the table; unpack_local_time tests the
// month before it calls this.
int days_in_month(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<FileDateTime> pack_local_time(const LocalTime& t) {
  if (t.year < kFirstYear || t.year > kLastYear) {
    errno = EOVERFLOW;
    return std::nullopt;
  }
  // Only the year is range-checked; a larger value in another field would spill into the bits of
  // its neighbour. An odd second rounds down: 59 is stored as 29 and reads back as 58.
  auto date = static_cast<uint16_t>((t.year - kFirstYear) << 9 | t.month << 5 | t.day);
  auto time = static_cast<uint16_t>(t.hour << 11 | t.minute << 5 | t.second / 2);
  return make_file_date_time(date, time);
}

FileDateTime pack_nearest_local_time(const LocalTime& t, bool& moved) {
  moved = t.year < kFirstYear || t.year > kLastYear;
  if (t.year < kFirstYear) return make_file_date_time(1 << 5 | 1, 0);
  if (t.year > kLastYear)
    return make_file_date_time((kLastYear - kFirstYear) << 9 | 12 << 5 | 31, 23 << 11 | 59 << 5 | 29);
  // The year is within both bounds here, so pack_local_time returns a value and leaves errno
  // alone.
  return *pack_local_time(t);
}

std::optional<LocalTime> unpack_local_time(FileDateTime when) {
  const uint16_t date = dos_date(when);
  const uint16_t time = dos_time(when);
  LocalTime t;
  // Seven bits give 0 to 127, so the year always lands in 1980 to 2107 and needs no test below.
  t.year = kFirstYear + (date >> 9);
  t.month = (date >> 5) & 0x0F;
  t.day = date & 0x1F;
  t.hour = time >> 11;
  t.minute = (time >> 5) & 0x3F;
  t.second = (time & 0x1F) * 2;
  // The masks admit more than a calendar does: month 15, minute 63, or a stored 31 that becomes
  // second 62.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    errno = EINVAL;
    return std::nullopt;
  }
  return t;
}

}  // namespace brindlex::detail

namespace brindlex {

// A false answer also leaves errno at EINVAL.
bool is_file_date_time(FileDateTime when) { return detail::unpack_local_time(when).has_value(); }

}  // namespace brindlex
