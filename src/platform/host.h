// What the host-independent part of the platform layer (the buffering in
// stream.cpp, the fault seam) takes from the host's files. Used only inside
// src/platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace brindlex::detail {

enum class ConsoleHandle { Error, Output };
// Writes the bytes as they stand, unbuffered, to the standard error or output
// handle; errno is left as it was.
void host_write_console(ConsoleHandle handle, std::string_view text);
// The system's text for an errno value (report_error's reason).
std::string host_error_text(int error);

// True when the fault hook asks this operation to fail; errno then holds the
// error the system would have given (ENOSPC for Write, Flush and Sync, EIO
// otherwise).
bool fault_injected(FaultPoint point, std::string_view path);

// Writes a file stream's buffered bytes (no Flush fault: not an explicit
// flush); false with the error indicator set when that failed.
bool write_pending(Stream& s);

// A file stream over an open descriptor, with a buffer of the default size.
StreamPtr make_file_stream(int fd, std::string path, bool can_read, bool can_write);

// A local date and time as a DOS directory entry holds it: the year in full,
// months and days from 1, seconds even.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// Packed; none (errno EOVERFLOW) before 1980 or after 2107.
std::optional<FileDateTime> pack_local_time(const LocalTime& t);
// Packed, a year before 1980 or after 2107 moved to the nearest time DOS
// holds (1980-01-01 00:00:00 or 2107-12-31 23:59:58); moved tells whether.
FileDateTime pack_nearest_local_time(const LocalTime& t, bool& moved);
// Unpacked; none (errno EINVAL) for fields that name no date or time of day
// (month 0 or 13, the 30th of February, second 60, ...).
std::optional<LocalTime> unpack_local_time(FileDateTime when);

// Reads up to n bytes at offset; the count (0 at the end of the file) or -1.
std::ptrdiff_t host_read_at(int fd, uint8_t* data, size_t n, uint64_t offset);
// Writes all n bytes at offset, asking the fault hook before each write(2).
bool host_write_at(int fd, std::string_view path, const uint8_t* data, size_t n, uint64_t offset);
std::optional<uint64_t> host_file_size(int fd);
bool host_set_file_size(int fd, uint64_t length);
// fsync, after asking the fault hook.
bool host_sync(int fd, std::string_view path);
bool host_close(int fd);
// Maps the first n bytes (n > 0) of the file read-only into image (base,
// mapped and bytes); false with errno set when the host cannot.
bool host_map(int fd, size_t n, MappedImage& image);

// A name that no longer holds a file the run registered for deletion on an
// interruption (removed, or renamed away) leaves the list.
void forget_on_interrupt(const std::string& host);

// The next name "_T_NNNNN.TMP" of the run-wide counter (the first is
// _T_00001.TMP); empty with EEXIST once the 99999 names are used up.
std::string next_unique_name();

// Opens name relative to the directory dir_fd (AT_FDCWD: the current one)
// with the open flags and, when it is created, the permission bits mode
// (less the umask); path is what the stream records (for messages and the
// fault hook). Only a regular file is accepted: EISDIR for a directory,
// EINVAL for another special file.
StreamPtr host_open_at(int dir_fd, const char* name, std::string path, int flags, unsigned mode,
                       bool can_read, bool can_write);

}  // namespace brindlex::detail
