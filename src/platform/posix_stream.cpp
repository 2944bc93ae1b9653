// File streams on POSIX hosts: opening, scratch files and the reads, writes
// and length changes at an offset that the buffering in stream.cpp uses.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"

namespace brindlex {

namespace detail {

namespace {
constexpr uint64_t kWritebackStep = uint64_t{1} << 20;
constexpr uint64_t kEarlyFlushStep = uint64_t{2} << 20;

// Early flushes. Handing written data to writeback leaves the disk's own
// cache to flush at the fsync, and on a virtual disk that flush is most of
// the fsync's time: some 1 ms a MiB, after the writeback as before it. So
// while a named file is written, a thread of its own runs an fdatasync of
// it every 2 MiB, one at a time, and the fsync before the file is used only
// has the rest to flush. (Linux's native asynchronous fsync would need no
// thread, but tearing its context down at exit costs some 100 ms.)
struct EarlyFlush {
  bool unusable = false;  // no thread could be made: only the fsync flushes
  int fd = -1;            // the file whose flush is in flight
  pthread_t thread{};
  int result = 0;         // the thread's: 0 or fdatasync's errno
  std::atomic<bool> done{false};
  int failed_fd = -1;     // an early flush of this file failed, with this errno
  int failed_errno = 0;
};
EarlyFlush early;

void* run_early_flush(void*) {
  int result = 0;
  while (fdatasync(early.fd) != 0) {
    if (errno != EINTR) {
      result = errno;
      break;
    }
  }
  early.result = result;
  early.done.store(true, std::memory_order_release);
  return nullptr;
}

// Takes the result of the flush in flight, waiting for it when wait is set;
// false when it is still running.
bool reap_early_flush(bool wait) {
  if (early.fd < 0) return true;
  if (!wait && !early.done.load(std::memory_order_acquire)) return false;
  pthread_join(early.thread, nullptr);
  // A flush that failed has reported its error once; the fsync would not
  // report it again, so it is kept for the fsync of that file.
  if (early.result != 0) {
    early.failed_fd = early.fd;
    early.failed_errno = early.result;
  }
  early.fd = -1;
  return true;
}

void start_early_flush(int fd) {
  if (early.unusable || !reap_early_flush(false)) return;
  // A failure not yet handed over: no other flush may take its place.
  if (early.failed_fd >= 0) return;
  early.fd = fd;
  early.done.store(false, std::memory_order_relaxed);
  // The thread takes no signal: the interruption handlers run on the
  // program's own thread.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  if (pthread_create(&early.thread, nullptr, run_early_flush, nullptr) != 0) {
    early.fd = -1;
    early.unusable = true;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The file is synced or closed: its flush in flight is waited for, and
// what an early flush of it reported is handed over (0: nothing failed).
int finish_early_flush(int fd) {
  if (early.fd == fd) reap_early_flush(true);
  if (early.failed_fd != fd) return 0;
  early.failed_fd = -1;
  return early.failed_errno;
}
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
      if (end / kEarlyFlushStep != offset / kEarlyFlushStep) start_early_flush(fd);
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
  if (const int failed = finish_early_flush(fd); failed != 0) {
    errno = failed;
    return false;
  }
  for (;;) {
    if (fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool host_close(int fd) {
  finish_early_flush(fd);  // the number may name another file next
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
