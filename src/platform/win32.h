// What the win32_*.cpp files share: text conversion, error numbers and the
// handles behind the C runtime's descriptors. Used only inside src/platform.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace brindlex::detail {

// errno values of Windows' own conditions, which POSIX has no number for;
// report_error names them.
constexpr int kErrorInUse = 0x4001;     // another process holds the file without sharing it
constexpr int kErrorReadOnly = 0x4002;  // the file's read-only attribute is set

// UTF-8 to UTF-16; none (errno EINVAL) for bytes that are not UTF-8.
std::optional<std::wstring> to_wide(std::string_view text);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string to_utf8(std::wstring_view text);

// Sets errno for a Windows error code. Access denied on a file whose
// read-only attribute is set reads as kErrorReadOnly; path names the file.
void set_errno(DWORD error, const std::wstring& path = std::wstring());

// The path handed to Windows, as UTF-16 (host_path's spelling); none with
// errno set when it is not UTF-8.
std::optional<std::wstring> wide_host_path(std::string_view path);

// Opens the file at a UTF-16 path as a stream (path is what the stream
// records): CreateFileW with the access, disposition and extra flags, every
// kind of sharing allowed. Only a regular file is accepted: EISDIR for a
// directory, EINVAL for a device, ELOOP for a link opened without following
// it, kErrorReadOnly for a read-only file opened to be written.
StreamPtr open_wide(const std::wstring& wide_path, std::string path, DWORD access,
                    DWORD disposition, DWORD flags, bool can_read, bool can_write);

// Swaps the files of two existing names, the second name never missing
// (exchange_files); false with EINVAL where the file system has no links.
bool exchange_wide(const std::wstring& a, const std::wstring& b);

// The handle behind a descriptor of the C runtime.
HANDLE handle_of(int fd);

}  // namespace brindlex::detail
