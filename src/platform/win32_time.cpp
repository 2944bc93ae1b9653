// File dates on Windows: the last-write time in local time, by the zone rules
// of that date, packed as a DOS directory entry holds it.
#include <cerrno>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace brindlex {

namespace {

constexpr int kFirstYear = 1980;  // packed year 0
constexpr int kLastYear = 2107;   // packed year 127

std::optional<FileDateTime> pack(const FILETIME& utc) {
  SYSTEMTIME universal, local;
  if (!FileTimeToSystemTime(&utc, &universal) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    detail::set_errno(GetLastError());
    return std::nullopt;
  }
  if (local.wYear < kFirstYear || local.wYear > kLastYear) {
    errno = EOVERFLOW;
    return std::nullopt;
  }
  auto date = static_cast<uint16_t>((local.wYear - kFirstYear) << 9 | local.wMonth << 5 | local.wDay);
  auto time = static_cast<uint16_t>(local.wHour << 11 | local.wMinute << 5 | local.wSecond / 2);
  return make_file_date_time(date, time);
}

int days_in_month(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The packed local time as a file time; none for fields that name no date or
// time of day (month 0 or 13, second 60, ...).
std::optional<FILETIME> unpack(FileDateTime when) {
  const uint16_t date = dos_date(when);
  const uint16_t time = dos_time(when);
  SYSTEMTIME local = {};
  local.wYear = static_cast<WORD>(kFirstYear + (date >> 9));
  local.wMonth = (date >> 5) & 0x0F;
  local.wDay = date & 0x1F;
  local.wHour = time >> 11;
  local.wMinute = (time >> 5) & 0x3F;
  local.wSecond = static_cast<WORD>((time & 0x1F) * 2);
  if (local.wMonth < 1 || local.wMonth > 12 || local.wDay < 1 ||
      local.wDay > days_in_month(local.wYear, local.wMonth) || local.wHour > 23 ||
      local.wMinute > 59 || local.wSecond > 59) {
    errno = EINVAL;
    return std::nullopt;
  }
  SYSTEMTIME universal;
  FILETIME file_time;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) ||
      !SystemTimeToFileTime(&universal, &file_time)) {
    errno = EINVAL;
    return std::nullopt;
  }
  return file_time;
}

}  // namespace

std::optional<FileDateTime> get_file_time(Stream& s) {
  if (s.memory) {
    errno = EINVAL;
    return std::nullopt;
  }
  FILETIME written;
  if (!GetFileTime(detail::handle_of(s.fd), nullptr, nullptr, &written)) {
    detail::set_errno(GetLastError());
    return std::nullopt;
  }
  return pack(written);
}

bool set_file_time(Stream& s, FileDateTime when) {
  if (s.memory) {
    errno = EINVAL;
    return false;
  }
  std::optional<FILETIME> t = unpack(when);
  if (!t) return false;
  // Buffered bytes are written now, so that closing cannot move the time.
  if (!detail::write_pending(s)) return false;
  // The creation and access times stay as they are.
  if (SetFileTime(detail::handle_of(s.fd), nullptr, nullptr, &*t)) return true;
  detail::set_errno(GetLastError());
  return false;
}

std::optional<FileDateTime> get_path_time(std::string_view path) {
  const std::optional<std::wstring> wide = detail::wide_host_path(path);
  if (!wide) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
    detail::set_errno(GetLastError());
    return std::nullopt;
  }
  return pack(data.ftLastWriteTime);
}

}  // namespace brindlex
