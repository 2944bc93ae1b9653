// File streams on POSIX hosts: opening, scratch files and the reads, writes
// and length changes at an offset that the buffering in stream.cpp uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"

namespace brindlex {

namespace detail {

namespace {
constexpr uint64_t kWritebackStep = uint64_t{1} << 20;
}  // namespace

std::ptrdiff_t host_read_at(int fd, uint8_t* data, size_t n, uint64_t offset) {
  for (;;) {
    ssize_t got = pread(fd, data, n, static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

bool host_write_at(int fd, std::string_view path, const uint8_t* data, size_t n, uint64_t offset) {
  while (n > 0) {
    if (fault_injected(FaultPoint::Write, path)) return false;
    ssize_t put = pwrite(fd, data, n, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    data += put;
    n -= static_cast<size_t>(put);
    const uint64_t end = offset + static_cast<uint64_t>(put);
    // A named file will be synced before it is used: every full MiB written
    // is handed to writeback at once, so that the fsync finds little left to
    // do. Only a hint; a failure shows at the fsync. Scratch files have no
    // name and are never synced.
    if (!path.empty() && end / kWritebackStep != offset / kWritebackStep) {
      const uint64_t from = (end / kWritebackStep - 1) * kWritebackStep;
      const int saved = errno;
      sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(kWritebackStep),
                      SYNC_FILE_RANGE_WRITE);
      errno = saved;
    }
    offset = end;
  }
  return true;
}

std::optional<uint64_t> host_file_size(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool host_set_file_size(int fd, uint64_t length) {
  for (;;) {
    if (ftruncate(fd, static_cast<off_t>(length)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool host_sync(int fd, std::string_view path) {
  if (fault_injected(FaultPoint::Sync, path)) return false;
  for (;;) {
    if (fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool host_close(int fd) {
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor opened meanwhile.
  return close(fd) == 0 || errno == EINTR;
}

// Opens name relative to dir_fd and makes sure it names a regular file.
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is
// cleared again for the regular file.
StreamPtr host_open_at(int dir_fd, const char* name, std::string path, int flags, unsigned mode,
                       bool can_read, bool can_write) {
  int fd;
  do {
    fd = openat(dir_fd, name, flags | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (err != 0) {
    close(fd);
    errno = err;
    return nullptr;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return make_file_stream(fd, std::move(path), can_read, can_write);
}

}  // namespace detail

namespace {

StreamPtr open_host(const std::string& host, int flags, bool can_read, bool can_write) {
  return detail::host_open_at(AT_FDCWD, host.c_str(), host, flags, 0666, can_read, can_write);
}

StreamPtr open_created(std::string_view path, int flags, bool can_read) {
  std::string host = host_path(path);
  if (detail::fault_injected(FaultPoint::Create, host)) return nullptr;
  return open_host(host, flags | O_CREAT, can_read, true);
}

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  struct stat st;
  if (dir && *dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return "/tmp";
}

}  // namespace

StreamPtr open_read(std::string_view path) { return open_host(host_path(path), O_RDONLY, true, false); }

StreamPtr open_update(std::string_view path) { return open_host(host_path(path), O_RDWR, true, true); }

StreamPtr open_create(std::string_view path) { return open_created(path, O_RDWR | O_TRUNC, true); }

StreamPtr open_create_write(std::string_view path) {
  return open_created(path, O_WRONLY | O_TRUNC, false);
}

StreamPtr open_create_new(std::string_view path) { return open_created(path, O_RDWR | O_EXCL, true); }

StreamPtr create_unique_file(std::string_view dir_prefix, std::string_view stem, std::string& name) {
  const std::string prefix = host_path(dir_prefix);
  if (detail::fault_injected(FaultPoint::Create, prefix)) return nullptr;
  for (unsigned n = 1; n < 100000; ++n) {
    name = std::string(dir_prefix) + std::string(stem) + "." + std::to_string(getpid()) + "." +
           std::to_string(n) + ".tmp";
    StreamPtr s = open_host(prefix + name.substr(dir_prefix.size()), O_WRONLY | O_CREAT | O_EXCL,
                            false, true);
    if (s || errno != EEXIST) return s;
  }
  errno = EEXIST;
  return nullptr;
}

StreamPtr open_scratch_file() {
  if (detail::fault_injected(FaultPoint::Scratch, "")) return nullptr;
  std::string dir = temp_directory();
  // An unnamed file: it never has a directory entry.
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string name = dir + "/brindlex-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    unlink(name.c_str());
  }
  return detail::make_file_stream(fd, std::string(), true, true);
}

}  // namespace brindlex
