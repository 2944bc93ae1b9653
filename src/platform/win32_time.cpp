// File dates on Windows: the last-write time in local time, by the zone rules
// of that date, packed as a DOS directory entry holds it.
#include <cerrno>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace brindlex {

namespace {

std::optional<FileDateTime> pack(const FILETIME& utc) {
  SYSTEMTIME universal, local;
  if (!FileTimeToSystemTime(&utc, &universal) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    detail::set_errno(GetLastError());
    return std::nullopt;
  }
  return detail::pack_local_time(
      {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond});
}

// The packed local time as a file time; none for fields that name no date or
// time of day.
std::optional<FILETIME> unpack(FileDateTime when) {
  const std::optional<detail::LocalTime> fields = detail::unpack_local_time(when);
  if (!fields) return std::nullopt;
  SYSTEMTIME local = {};
  local.wYear = static_cast<WORD>(fields->year);
  local.wMonth = static_cast<WORD>(fields->month);
  local.wDay = static_cast<WORD>(fields->day);
  local.wHour = static_cast<WORD>(fields->hour);
  local.wMinute = static_cast<WORD>(fields->minute);
  local.wSecond = static_cast<WORD>(fields->second);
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
