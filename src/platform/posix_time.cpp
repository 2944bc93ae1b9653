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

std::optional<FileDateTime> pack(time_t when) {
  struct tm local;
  if (!localtime_r(&when, &local)) return std::nullopt;
  return detail::pack_local_time({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                  local.tm_hour, local.tm_min, local.tm_sec});
}

// The packed value as a point in time; none for fields that name no date or
// time of day.
std::optional<time_t> unpack(FileDateTime when) {
  const std::optional<detail::LocalTime> fields = detail::unpack_local_time(when);
  if (!fields) return std::nullopt;
  struct tm local = {};
  local.tm_year = fields->year - 1900;
  local.tm_mon = fields->month - 1;
  local.tm_mday = fields->day;
  local.tm_hour = fields->hour;
  local.tm_min = fields->minute;
  local.tm_sec = fields->second;
  local.tm_isdst = -1;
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

void reload_time_zone() { tzset(); }

}  // namespace brindlex
