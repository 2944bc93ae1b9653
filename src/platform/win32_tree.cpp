// Directory trees on Windows. A Directory holds its directory's handle, and
// every name is looked up in the directory that handle names now
// (GetFinalPathNameByHandleW), one component at a time; links (reparse
// points: symbolic links and junctions) among the names are never followed,
// so that a link planted in a tree cannot lead a stored path out of it.
#include <io.h>

#include <cerrno>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace brindlex {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A single component of a name that Windows keeps as given: no separator,
// no drive or stream colon, not "." or "..", and no trailing dot or blank,
// which Windows would drop.
bool is_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The directory's present path, in the form that takes names of any length.
std::optional<std::wstring> final_path(const Directory& dir) {
  HANDLE handle = detail::handle_of(dir.fd);
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      detail::set_errno(GetLastError());
      return std::nullopt;
    }
    if (n < path.size()) {
      path.resize(n);
      if (!path.empty() && path.back() != L'\\') path += L'\\';
      return path;
    }
    path.resize(n + 1);
  }
}

// The UTF-16 path of name in dir; none (errno set) for a name that is not a
// single component.
std::optional<std::wstring> wide_path_in(const Directory& dir, std::string_view name) {
  if (!is_component(name)) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::optional<std::wstring> base = final_path(dir);
  std::optional<std::wstring> leaf = detail::to_wide(name);
  if (!base || !leaf) return std::nullopt;
  return *base + *leaf;
}

// Opens a directory's handle; without follow a link is refused (ELOOP).
// ENOTDIR for another file.
HANDLE open_dir_handle(const std::wstring& path, bool follow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    detail::set_errno(GetLastError());
    return handle;
  }
  BY_HANDLE_FILE_INFORMATION info;
  int error = 0;
  if (!GetFileInformationByHandle(handle, &info)) error = EIO;
  else if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) error = ELOOP;
  else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) error = ENOTDIR;
  if (error != 0) {
    CloseHandle(handle);
    errno = error;
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

DirectoryPtr wrap_directory(HANDLE handle, std::string path) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
    return nullptr;
  }
  auto d = std::make_unique<Directory>();
  d->fd = fd;
  d->path = std::move(path);
  return d;
}

}  // namespace

Directory::~Directory() {
  if (fd >= 0) detail::host_close(fd);
}

// Windows puts no small limit on a process's handles.
void allow_many_open_files() {}

DirectoryPtr open_directory(std::string_view path) {
  const std::optional<std::wstring> wide =
      detail::wide_host_path(path.empty() ? std::string_view(".") : path);
  if (!wide) return nullptr;
  HANDLE handle = open_dir_handle(*wide, true);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return wrap_directory(handle, std::string(path));
}

DirectoryPtr open_directory_beneath(Directory& base, std::string_view relative,
                                    std::vector<std::string>* made) {
  std::optional<std::wstring> at = final_path(base);
  if (!at) return nullptr;
  HANDLE handle = open_dir_handle(*at, false);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  std::string path = base.path;
  std::string below;  // relative to base
  size_t begin = 0;
  while (begin < relative.size()) {
    size_t end = relative.find('/', begin);
    if (end == std::string_view::npos) end = relative.size();
    const std::string name(relative.substr(begin, end - begin));
    begin = end + 1;
    const std::optional<std::wstring> leaf = detail::to_wide(name);
    if (!is_component(name) || !leaf) {
      CloseHandle(handle);
      errno = EINVAL;
      return nullptr;
    }
    if (!below.empty()) below += '/';
    below += name;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    const std::wstring child = *at + *leaf;

    HANDLE next = open_dir_handle(child, false);
    if (next == INVALID_HANDLE_VALUE && errno == ENOENT && made) {
      if (detail::fault_injected(FaultPoint::Create, path)) {
        CloseHandle(handle);
        return nullptr;
      }
      if (!CreateDirectoryW(child.c_str(), nullptr)) {
        detail::set_errno(GetLastError());
        const int error = errno;
        CloseHandle(handle);
        errno = error;
        return nullptr;
      }
      made->push_back(below);
      next = open_dir_handle(child, false);
    }
    CloseHandle(handle);
    if (next == INVALID_HANDLE_VALUE) return nullptr;
    handle = next;
    *at = child + L"\\";
  }
  return wrap_directory(handle, std::move(path));
}

StreamPtr open_read_in(Directory& dir, std::string_view name) {
  const std::optional<std::wstring> wide = wide_path_in(dir, name);
  if (!wide) return nullptr;
  return detail::open_wide(*wide, path_in(dir, name), GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, true, false);
}

// The right to delete is asked for (and done without only where it is
// refused as such): a file held open without that sharing is met now
// rather than at the swap. A read-only file could be renamed aside, but
// not deleted.
StreamPtr open_replaceable_in(Directory& dir, std::string_view name) {
  const std::optional<std::wstring> wide = wide_path_in(dir, name);
  if (!wide) return nullptr;
  StreamPtr s = detail::open_wide(*wide, path_in(dir, name), GENERIC_READ | FILE_WRITE_ATTRIBUTES | DELETE,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, true, false);
  if (!s && errno == EACCES) s = open_read_in(dir, name);
  if (s && file_mode(*s) == 0444u) {
    s.reset();
    errno = detail::kErrorReadOnly;
  }
  return s;
}

StreamPtr open_update_in(Directory& dir, std::string_view name) {
  const std::optional<std::wstring> wide = wide_path_in(dir, name);
  if (!wide) return nullptr;
  return detail::open_wide(*wide, path_in(dir, name), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, true, true);
}

// Windows has no permission bits to give the new file: it gets the access
// rights its directory gives new files.
StreamPtr create_in(Directory& dir, std::string_view name, unsigned mode) {
  (void)mode;
  const std::optional<std::wstring> wide = wide_path_in(dir, name);
  if (!wide) return nullptr;
  const std::string path = path_in(dir, name);
  if (detail::fault_injected(FaultPoint::Create, path)) return nullptr;
  return detail::open_wide(*wide, path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                           FILE_FLAG_OPEN_REPARSE_POINT, true, true);
}

bool exists_in(Directory& dir, std::string_view name) {
  const std::optional<std::wstring> wide = wide_path_in(dir, name);
  return wide && GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool rename_in(Directory& dir, std::string_view from, std::string_view to) {
  const std::optional<std::wstring> a = wide_path_in(dir, from), b = wide_path_in(dir, to);
  if (!a || !b) return false;
  if (detail::fault_injected(FaultPoint::Rename, path_in(dir, from))) return false;
  if (MoveFileExW(a->c_str(), b->c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  detail::set_errno(GetLastError(), *b);
  return false;
}

bool exchange_in(Directory& dir, std::string_view a, std::string_view b) {
  const std::optional<std::wstring> x = wide_path_in(dir, a), y = wide_path_in(dir, b);
  if (!x || !y) return false;
  if (detail::fault_injected(FaultPoint::Rename, path_in(dir, a))) return false;
  return detail::exchange_wide(*x, *y);
}

bool remove_in(Directory& dir, std::string_view name) {
  const std::optional<std::wstring> wide = wide_path_in(dir, name);
  if (!wide) return false;
  if (detail::fault_injected(FaultPoint::Remove, path_in(dir, name))) return false;
  if (DeleteFileW(wide->c_str())) return true;
  detail::set_errno(GetLastError(), *wide);
  return false;
}

bool remove_directory_in(Directory& dir, std::string_view name) {
  const std::optional<std::wstring> wide = wide_path_in(dir, name);
  if (!wide) return false;
  if (detail::fault_injected(FaultPoint::Remove, path_in(dir, name))) return false;
  if (RemoveDirectoryW(wide->c_str())) return true;
  detail::set_errno(GetLastError());
  return false;
}

// Directories cannot be flushed on Windows; the renames are written through.
bool sync_directory(Directory& dir) {
  (void)dir;
  return true;
}

// Windows has no permission bits: a file reads as 0666, or 0444 with its
// read-only attribute, and setting bits changes nothing.
std::optional<unsigned> file_mode(Stream& s) {
  BY_HANDLE_FILE_INFORMATION info;
  if (s.fd < 0 || !GetFileInformationByHandle(detail::handle_of(s.fd), &info)) return std::nullopt;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
}

// A new file takes its directory's inherited access rules; there are no
// set-id bits to guard.
bool copy_owner(Stream& model, Stream& s) {
  (void)model;
  (void)s;
  return true;
}

bool set_stream_mode(Stream& s, unsigned mode) {
  (void)mode;
  if (s.fd < 0) {
    errno = EBADF;
    return false;
  }
  return true;
}

}  // namespace brindlex
