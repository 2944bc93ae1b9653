// File streams on Windows: opening through the wide API, scratch files that
// the system deletes when they are closed, and the reads, writes and length
// changes at an offset that the buffering in stream.cpp uses. A stream's
// descriptor is the C runtime's wrapper of the file's handle.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace brindlex {

namespace detail {

namespace {
constexpr size_t kLargestTransfer = size_t{1} << 30;  // one ReadFile or WriteFile

OVERLAPPED at_offset(uint64_t offset) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}
}  // namespace

std::ptrdiff_t host_read_at(int fd, uint8_t* data, size_t n, uint64_t offset) {
  OVERLAPPED where = at_offset(offset);
  DWORD got = 0;
  if (ReadFile(handle_of(fd), data, static_cast<DWORD>(std::min(n, kLargestTransfer)), &got, &where))
    return static_cast<std::ptrdiff_t>(got);
  const DWORD error = GetLastError();
  if (error == ERROR_HANDLE_EOF) return 0;
  set_errno(error);
  return -1;
}

bool host_write_at(int fd, std::string_view path, const uint8_t* data, size_t n, uint64_t offset) {
  while (n > 0) {
    if (fault_injected(FaultPoint::Write, path)) return false;
    OVERLAPPED where = at_offset(offset);
    DWORD put = 0;
    if (!WriteFile(handle_of(fd), data, static_cast<DWORD>(std::min(n, kLargestTransfer)), &put,
                   &where)) {
      set_errno(GetLastError());
      return false;
    }
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    data += put;
    n -= put;
    offset += put;
  }
  return true;
}

std::optional<uint64_t> host_file_size(int fd) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_of(fd), &size)) {
    set_errno(GetLastError());
    return std::nullopt;
  }
  return static_cast<uint64_t>(size.QuadPart);
}

bool host_set_file_size(int fd, uint64_t length) {
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end)) return true;
  set_errno(GetLastError());
  return false;
}

bool host_sync(int fd, std::string_view path) {
  if (fault_injected(FaultPoint::Sync, path)) return false;
  if (FlushFileBuffers(handle_of(fd))) return true;
  set_errno(GetLastError());
  return false;
}

bool host_close(int fd) { return _close(fd) == 0; }

}  // namespace detail

namespace {

// Other processes, and this one's other streams, may read, write, rename and
// delete a file while it is open, as on POSIX hosts; a process that opened
// it without sharing keeps it from being opened at all (kErrorInUse).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A stream over the C runtime's descriptor for the handle, which closing
// the descriptor closes.
StreamPtr stream_of_handle(HANDLE handle, std::string path, bool can_read, bool can_write) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
    return nullptr;
  }
  return detail::make_file_stream(fd, std::move(path), can_read, can_write);
}

StreamPtr open_host(std::string_view path, DWORD access, DWORD disposition, bool can_read,
                    bool can_write, bool fault_as_create) {
  std::string host = host_path(path);
  if (fault_as_create && detail::fault_injected(FaultPoint::Create, host)) return nullptr;
  const std::optional<std::wstring> wide = detail::to_wide(host);
  if (!wide) return nullptr;
  return detail::open_wide(*wide, std::move(host), access, disposition, 0, can_read, can_write);
}

// Where scratch files go: the directory GetTempPathW names (TMP, TEMP, the
// user's profile or the Windows directory).
std::wstring temp_directory() {
  std::wstring dir(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(dir.size()), dir.data());
  if (n > dir.size()) {
    dir.resize(n);
    n = GetTempPathW(static_cast<DWORD>(dir.size()), dir.data());
  }
  if (n == 0 || n > dir.size()) return L".\\";
  dir.resize(n);
  return dir;
}

}  // namespace

// The date is set through the handle a file was opened with for reading, so
// reading asks for the right to change attributes too, where it is given.
StreamPtr open_read(std::string_view path) {
  return open_host(path, GENERIC_READ | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, true, false, false);
}

// A file opened for update is about to be replaced, renamed or rewritten:
// the right to delete it is asked for too, so that a process that holds it
// open without letting it be deleted (a running program, an editor) is met
// now, before any work is done, rather than at the swap. Where that right is
// not given, the file is opened without it.
StreamPtr open_update(std::string_view path) {
  StreamPtr s = open_host(path, GENERIC_READ | GENERIC_WRITE | DELETE, OPEN_EXISTING, true, true, false);
  if (s || errno != EACCES) return s;
  return open_host(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, true, true, false);
}

StreamPtr open_create(std::string_view path) {
  return open_host(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, true, true, true);
}

StreamPtr open_create_write(std::string_view path) {
  return open_host(path, GENERIC_WRITE, CREATE_ALWAYS, false, true, true);
}

// CREATE_NEW takes the name in one step; an existing name, a link included,
// is never opened (EEXIST).
StreamPtr open_create_new(std::string_view path) {
  return open_host(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, true, true, true);
}

// A new file in the temporary directory that the system deletes when its
// last handle closes, also when the program dies.
StreamPtr open_scratch_file() {
  if (detail::fault_injected(FaultPoint::Scratch, "")) return nullptr;
  const std::wstring dir = temp_directory();
  static unsigned counter = 0;
  for (int tries = 0; tries < 1000; ++tries) {
    std::string tail = "brindlex-";
    tail += decimal_text(GetCurrentProcessId());
    tail += '-';
    tail += decimal_text(++counter);
    tail += ".tmp";
    const std::wstring name = dir + std::wstring(tail.begin(), tail.end());
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                nullptr);
    if (handle != INVALID_HANDLE_VALUE) return stream_of_handle(handle, std::string(), true, true);
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      detail::set_errno(error);
      return nullptr;
    }
  }
  errno = EEXIST;
  return nullptr;
}

// Opens a regular file; a directory is refused with EISDIR, a device (NUL,
// CON, a pipe) with EINVAL, and with FILE_FLAG_OPEN_REPARSE_POINT among the
// flags a link with ELOOP.
StreamPtr detail::open_wide(const std::wstring& wide_path, std::string path, DWORD access,
                            DWORD disposition, DWORD flags, bool can_read, bool can_write) {
  const std::wstring* wide = &wide_path;
  HANDLE handle = CreateFileW(wide->c_str(), access, kShareAll, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE && !can_write && GetLastError() == ERROR_ACCESS_DENIED) {
    // Without the right to set the file's date a file can still be read.
    access &= ~static_cast<DWORD>(FILE_WRITE_ATTRIBUTES);
    handle = CreateFileW(wide->c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      errno = EISDIR;
    else
      set_errno(error, *wide);
    return nullptr;
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    errno = EINVAL;
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    set_errno(GetLastError());
    CloseHandle(handle);
    return nullptr;
  }
  // Opened without following it, a link is refused.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(handle);
    errno = ELOOP;
    return nullptr;
  }
  // Windows refuses to write a read-only file, but not every layer that
  // offers its API does (wine run by root): the attribute is asked for.
  if (can_write && disposition == OPEN_EXISTING && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
    CloseHandle(handle);
    errno = kErrorReadOnly;
    return nullptr;
  }
  return stream_of_handle(handle, std::move(path), can_read, can_write);
}

}  // namespace brindlex
