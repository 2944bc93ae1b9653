// Text and errors on Windows: UTF-8 inside the program, UTF-16 at the system's
// wide API, and Windows' error codes as errno values with their texts.
#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/host.h"
#include "platform/win32.h"

namespace brindlex::detail {

// Carries text across the wide API in both directions and turns a failed call's error code into an
// errno value that host_error_text can put into words. The two directions treat failure
// differently: to_wide refuses malformed UTF-8 with EINVAL, while to_utf8 returns an empty string
// and leaves errno alone. Callers hand GetLastError() to set_errno straight after the failing
// call, before another system call can replace it.
std::optional<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  // The first call only measures. The explicit length means no terminator is counted: the two
  // bytes of "é" give n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  // The API returns 0 for a zero length as it does for a failure, so empty text is settled
  // beforehand.
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

namespace {

int errno_for(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_DELETE_PENDING:
      return EACCES;
    // Kept apart from EACCES, on which open_replaceable_in tries again without the delete right; a
    // file in use must not take that path.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return kErrorInUse;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return EOPNOTSUPP;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    default:
      return EIO;
  }
}

}  // namespace

// Only EACCES is refined, and only when a path is given: the attributes then tell a read-only file
// from other refusals. If they cannot be read, EACCES stands.
void set_errno(DWORD error, const std::wstring& path) {
  int value = errno_for(error);
  if (value == EACCES && !path.empty()) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // Windows does not enforce the read-only attribute on directories, so there it explains no
    // refusal.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      value = kErrorReadOnly;
  }
  errno = value;
}

std::optional<std::wstring> wide_host_path(std::string_view path) { return to_wide(host_path(path)); }

// The descriptor still owns the handle: closing the descriptor closes it, so callers must not pass
// it to CloseHandle.
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Windows' own conditions, in the style of the GNU C library's texts, which
// error_text gives for the numbers both hosts share.
std::string host_error_text(int error) {
  switch (error) {
    case kErrorInUse: return "File is in use by another process";
    case kErrorReadOnly: return "File is read-only";
    default: return std::strerror(error);
  }
}

}  // namespace brindlex::detail
