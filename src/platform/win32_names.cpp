// Names on Windows: the file system's own case rule (a name is found in any
// case, and host_path gives the spelling it has on disk), renames that never
// replace, the swap that replaces a target in one step, removal, attributes
// and the program's own path.
#include <cerrno>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace brindlex {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The on-disk spelling of the last component of an existing path; none when
// it does not exist or holds a wildcard, which FindFirstFileW would expand.
std::optional<std::string> spelling_on_disk(const std::string& path) {
  if (path.find_first_of("*?") != std::string::npos) return std::nullopt;
  const std::optional<std::wstring> wide = detail::to_wide(path);
  if (!wide) return std::nullopt;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(wide->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(search);
  return detail::to_utf8(found.cFileName);
}

// Where the components of a path begin: behind a drive ("C:"), behind the
// server and share of a UNC path, and behind a leading separator.
size_t root_length(std::string_view path) {
  size_t i = 0;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // \\server\share\ is the root.
    i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < path.size() && !is_separator(path[i])) ++i;
      if (i < path.size()) ++i;
    }
    return i;
  }
  if (path.size() >= 2 && path[1] == ':') i = 2;
  if (i < path.size() && is_separator(path[i])) ++i;
  return i;
}

DWORD attributes_of(std::string_view path) {
  const std::optional<std::wstring> wide = detail::wide_host_path(path);
  return wide ? GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
}

// Both paths as UTF-16 host paths; false with errno set when one is not UTF-8.
bool wide_pair(std::string_view a, std::string_view b, std::wstring& wa, std::wstring& wb) {
  std::optional<std::wstring> x = detail::wide_host_path(a);
  std::optional<std::wstring> y = detail::wide_host_path(b);
  if (!x || !y) return false;
  wa = std::move(*x);
  wb = std::move(*y);
  return true;
}

}  // namespace

std::string host_path(std::string_view path) {
  const size_t root = root_length(path);
  std::string out(path.substr(0, root));
  size_t i = root;
  while (i < path.size()) {
    size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view comp = path.substr(i, end - i);
    if (comp.empty() || comp == "." || comp == "..") {
      out += comp;
    } else if (std::optional<std::string> on_disk = spelling_on_disk(out + std::string(comp))) {
      out += *on_disk;
    } else {
      // Nothing below a missing component exists: the rest as written.
      out += path.substr(i);
      return out;
    }
    if (end < path.size()) out += path[end];
    i = end + 1;
  }
  return out;
}

bool rename_file(std::string_view from, std::string_view to) {
  std::wstring wide_from, wide_to;
  if (!wide_pair(from, to, wide_from, wide_to)) return false;
  if (detail::fault_injected(FaultPoint::Rename, detail::to_utf8(wide_from))) return false;
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    detail::forget_on_interrupt(detail::to_utf8(wide_from));
    return true;
  }
  detail::set_errno(GetLastError(), wide_to);
  return false;
}

bool link_file(std::string_view existing, std::string_view new_name) {
  std::wstring wide_existing, wide_new;
  if (!wide_pair(existing, new_name, wide_existing, wide_new)) return false;
  if (detail::fault_injected(FaultPoint::Rename, detail::to_utf8(wide_existing))) return false;
  if (CreateHardLinkW(wide_new.c_str(), wide_existing.c_str(), nullptr)) return true;
  detail::set_errno(GetLastError(), wide_existing);
  return false;
}

bool exchange_files(std::string_view a, std::string_view b) {
  std::wstring wide_a, wide_b;
  if (!wide_pair(a, b, wide_a, wide_b)) return false;
  if (detail::fault_injected(FaultPoint::Rename, detail::to_utf8(wide_a))) return false;
  return detail::exchange_wide(wide_a, wide_b);
}

// Windows cannot exchange two names in one step, but it can replace one:
// b's file first gets a third name beside it, then a takes b's name in one
// step (MoveFileExW replacing, written through), so that b's name holds one
// of the two files at every moment; last b's old file takes a's name. On a
// file system without links this cannot be done: false with EINVAL.
bool detail::exchange_wide(const std::wstring& a, const std::wstring& b) {
  // A process that holds b open without letting it be deleted keeps it from
  // being replaced: found before any name is made.
  HANDLE probe = CreateFileW(b.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
  } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
    errno = kErrorInUse;
    return false;
  }
  const size_t slash = b.find_last_of(L"\\/");
  const std::wstring dir = slash == std::wstring::npos ? std::wstring() : b.substr(0, slash + 1);
  std::wstring held;
  for (unsigned n = 0;; ++n) {
    if (n == 1000) {
      errno = EEXIST;
      return false;
    }
    std::string tail = "_X_";
    tail += decimal_text(GetCurrentProcessId() % 100000ul, 5);
    tail += '.';
    tail += decimal_text(n, 3);
    held = dir + std::wstring(tail.begin(), tail.end());
    if (CreateHardLinkW(held.c_str(), b.c_str(), nullptr)) break;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) continue;
    set_errno(error, b);
    if (errno == EOPNOTSUPP || errno == EXDEV) errno = EINVAL;
    return false;
  }
  if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    set_errno(GetLastError(), b);
    const int error = errno;
    DeleteFileW(held.c_str());
    errno = error;
    return false;
  }
  // b holds a's file now. Should the last rename fail, b's old file stays
  // under the held name rather than being lost.
  MoveFileExW(held.c_str(), a.c_str(), MOVEFILE_WRITE_THROUGH);
  return true;
}

bool remove_file(std::string_view path) {
  const std::optional<std::wstring> wide = detail::wide_host_path(path);
  if (!wide) return false;
  if (detail::fault_injected(FaultPoint::Remove, detail::to_utf8(*wide))) return false;
  if (DeleteFileW(wide->c_str())) {
    detail::forget_on_interrupt(detail::to_utf8(*wide));
    return true;
  }
  detail::set_errno(GetLastError(), *wide);
  return false;
}

bool file_exists(std::string_view path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

bool is_directory(std::string_view path) {
  const DWORD attributes = attributes_of(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_regular_file(std::string_view path) {
  const DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    detail::set_errno(GetLastError());
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    errno = EISDIR;
    return false;
  }
  return true;
}

bool is_link(std::string_view path) {
  const DWORD attributes = attributes_of(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string link_destination(std::string_view path) {
  if (!is_link(path)) return std::string();
  const std::optional<std::wstring> wide = detail::wide_host_path(path);
  if (!wide) return std::string();
  // Opened through the link, the handle names the file it leads to.
  HANDLE handle = CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::string();
  std::wstring final_path(MAX_PATH + 1, L'\0');
  DWORD n = GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n > final_path.size()) {
    final_path.resize(n);
    n = GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  CloseHandle(handle);
  if (n == 0 || n > final_path.size()) return std::string();
  final_path.resize(n);
  if (final_path.starts_with(L"\\\\?\\")) final_path.erase(0, 4);  // the long-path prefix
  return detail::to_utf8(final_path);
}

// Windows has no permission bits; what a replacement should keep of the file
// it replaces are its hidden and system attributes. The read-only attribute
// is not carried: a read-only file is never replaced, and a new target made
// from a read-only source could not be dated or patched again.
bool copy_permissions(std::string_view model_path, std::string_view path, bool apply_umask) {
  (void)apply_umask;
  constexpr DWORD kCarried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  const DWORD model = attributes_of(model_path);
  if (model == INVALID_FILE_ATTRIBUTES) {
    detail::set_errno(GetLastError());
    return false;
  }
  if ((model & kCarried) == 0) return true;
  const std::optional<std::wstring> wide = detail::wide_host_path(path);
  if (!wide) return false;
  const DWORD current = GetFileAttributesW(wide->c_str());
  if (current == INVALID_FILE_ATTRIBUTES ||
      !SetFileAttributesW(wide->c_str(), (current & ~kCarried & ~FILE_ATTRIBUTE_NORMAL) | (model & kCarried))) {
    detail::set_errno(GetLastError(), *wide);
    return false;
  }
  return true;
}

// Directories cannot be flushed on Windows; the renames are written through
// (MOVEFILE_WRITE_THROUGH) instead.
bool sync_parent_directory(std::string_view path) {
  (void)path;
  return true;
}

std::string own_executable_path(std::string_view argv0) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string(argv0);
    if (n < buf.size()) {
      buf.resize(n);
      return detail::to_utf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Windows converts times with the system's own zone rules.
void reload_time_zone() {}

}  // namespace brindlex
