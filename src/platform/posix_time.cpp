// File dates on POSIX hosts: the modification time in local time, packed as
// a DOS directory entry holds it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/host.h"
#include "platform/platform.h"

namespace brindlex {

namespace {

constexpr int kFirstYear = 1980;  // packed year 0
constexpr int kLastYear = 2107;   // packed year 127

std::optional<FileDateTime> pack(time_t when) {
  struct tm local;
  if (!localtime_r(&when, &local)) return std::nullopt;
  int year = local.tm_year + 1900;
  if (year < kFirstYear || year > kLastYear) {
    errno = EOVERFLOW;
    return std::nullopt;
  }
  auto date = static_cast<uint16_t>((year - kFirstYear) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  auto time = static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return make_file_date_time(date, time);
}

int days_in_month(int year, int month0) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month0 == 1 && leap ? 29 : days[month0];
}

// The packed value as a point in time; none for fields that name no date or
// time of day (month 0 or 13, second 60, ...).
std::optional<time_t> unpack(FileDateTime when) {
  uint16_t date = dos_date(when);
  uint16_t time = dos_time(when);
  struct tm local = {};
  local.tm_year = kFirstYear + (date >> 9) - 1900;
  local.tm_mon = ((date >> 5) & 0x0F) - 1;
  local.tm_mday = date & 0x1F;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 0x3F;
  local.tm_sec = (time & 0x1F) * 2;
  local.tm_isdst = -1;
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 ||
      local.tm_mday > days_in_month(local.tm_year + 1900, local.tm_mon) || local.tm_hour > 23 ||
      local.tm_min > 59 || local.tm_sec > 59) {
    errno = EINVAL;
    return std::nullopt;
  }
  time_t t = mktime(&local);
  if (t == static_cast<time_t>(-1)) {
    errno = EINVAL;
    return std::nullopt;
  }
  return t;
}

}  // namespace

std::optional<FileDateTime> get_file_time(Stream& s) {
  if (s.memory) {
    errno = EINVAL;
    return std::nullopt;
  }
  struct stat st;
  if (fstat(s.fd, &st) != 0) return std::nullopt;
  return pack(st.st_mtim.tv_sec);
}

bool set_file_time(Stream& s, FileDateTime when) {
  if (s.memory) {
    errno = EINVAL;
    return false;
  }
  std::optional<time_t> t = unpack(when);
  if (!t) return false;
  // Buffered bytes are written now, so that closing cannot move the time.
  if (!detail::write_pending(s)) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays as it is
  times[1].tv_sec = *t;
  times[1].tv_nsec = 0;
  return futimens(s.fd, times) == 0;
}

std::optional<FileDateTime> get_path_time(std::string_view path) {
  struct stat st;
  if (stat(host_path(path).c_str(), &st) != 0) return std::nullopt;
  return pack(st.st_mtim.tv_sec);
}

std::optional<FileDateTime> get_path_time_nearest(std::string_view path, bool& moved) {
  moved = false;
  struct stat st;
  if (stat(host_path(path).c_str(), &st) != 0) return std::nullopt;
  if (const auto packed = pack(st.st_mtim.tv_sec)) return packed;
  struct tm local;
  if (!localtime_r(&st.st_mtim.tv_sec, &local)) return std::nullopt;
  moved = true;
  if (local.tm_year + 1900 < kFirstYear) return make_file_date_time(1 << 5 | 1, 0);
  return make_file_date_time((kLastYear - kFirstYear) << 9 | 12 << 5 | 31, 23 << 11 | 59 << 5 | 29);
}

void reload_time_zone() { tzset(); }

}  // namespace brindlex
