// Buffered binary streams: the buffering of file streams and the memory
// streams. Only the reads and writes at an offset, the length, the change of
// length, fsync and close come from the host (host.h).
//
// A file stream's buffer holds a window of the file starting at buf_origin.
// The stream is in one of two modes, told apart by wend:
//   read mode  (wend == 0, wpos == 0): the position is buf_origin + rpos and
//              buf[0, rend) holds the file's bytes;
//   write mode (wend == buf.size()): the position is buf_origin + wpos,
//              buf[dirty_begin, dirty_end) awaits writing, rpos == rend, and
//              buf[0, max(rend, dirty_end)) holds the file's bytes as they
//              will be once written.
// Each mode keeps the other's fast path closed (rpos == rend, wpos == wend),
// so the inline stream_get and stream_put fall into the slow paths below at
// every change of mode. Writing starts at the position, which lies inside the
// bytes held, so the dirty range and the bytes held stay one piece.
//
// A memory stream uses the same modes over its content: buf[0, dirty_end) is
// the content (dirty_begin stays 0 and buf_origin 0); buf may be longer, and
// its bytes beyond the content are always zero, so a write past the end
// leaves zeros in any gap. In read mode rend == dirty_end.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/host.h"
#include "platform/platform.h"

namespace brindlex {

namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr size_t kMinMemoryCapacity = 4096;

bool in_write_mode(const Stream& s) { return s.wend != 0; }

uint64_t position(const Stream& s) { return s.buf_origin + (in_write_mode(s) ? s.wpos : s.rpos); }

void fail(Stream& s, int err) {
  s.error = true;
  errno = err;
}

// ---------------------------------------------------------------- memory

void memory_reserve(Stream& s, size_t need) {
  if (need <= s.buf.size()) return;
  size_t grown = s.buf.size() <= std::numeric_limits<size_t>::max() / 2 ? s.buf.size() * 2 : need;
  s.buf.resize(std::max({need, grown, kMinMemoryCapacity}));
  if (in_write_mode(s)) s.wend = s.buf.size();
}

void memory_to_read_mode(Stream& s) {
  if (!in_write_mode(s)) return;
  s.rpos = s.wpos;
  s.rend = s.dirty_end;
  s.wpos = s.wend = 0;
}

// Enters write mode with room for at least one byte at the position.
void memory_to_write_mode(Stream& s) {
  if (!in_write_mode(s)) {
    size_t pos = s.rpos;
    s.rpos = s.rend = 0;
    s.wpos = pos;
    s.wend = 0;
    if (pos >= s.buf.size()) memory_reserve(s, pos + 1);
    s.wend = s.buf.size();
  } else if (s.wpos >= s.wend) {
    memory_reserve(s, s.wpos + 1);
  }
}

int memory_get(Stream& s) {
  memory_to_read_mode(s);
  if (s.rpos < s.rend) return s.buf[s.rpos++];
  s.at_end = true;
  return -1;
}

void memory_put(Stream& s, uint8_t byte) {
  memory_to_write_mode(s);
  s.buf[s.wpos++] = byte;
  if (s.wpos > s.dirty_end) s.dirty_end = s.wpos;
}

size_t memory_read(Stream& s, uint8_t* data, size_t n) {
  memory_to_read_mode(s);
  size_t avail = s.rpos < s.rend ? s.rend - s.rpos : 0;
  size_t count = std::min(n, avail);
  if (count) std::memcpy(data, s.buf.data() + s.rpos, count);
  s.rpos += count;
  if (count < n) s.at_end = true;
  return count;
}

size_t memory_write(Stream& s, const uint8_t* data, size_t n) {
  if (n == 0) return 0;
  size_t pos = static_cast<size_t>(position(s));
  if (pos > std::numeric_limits<size_t>::max() - n) {
    fail(s, EFBIG);
    return 0;
  }
  memory_to_write_mode(s);
  memory_reserve(s, pos + n);
  std::memcpy(s.buf.data() + pos, data, n);
  s.wpos = pos + n;
  if (s.wpos > s.dirty_end) s.dirty_end = s.wpos;
  return n;
}

void memory_set_length(Stream& s, size_t length) {
  if (length < s.dirty_end) {
    std::fill(s.buf.begin() + static_cast<std::ptrdiff_t>(length),
              s.buf.begin() + static_cast<std::ptrdiff_t>(s.dirty_end), uint8_t{0});
  } else {
    memory_reserve(s, length);
  }
  s.dirty_end = length;
  if (!in_write_mode(s)) s.rend = length;
}

// ---------------------------------------------------------------- files

// Forgets the window; the stream stays at its position, in read mode, with
// nothing buffered.
void drop_window(Stream& s) {
  s.buf_origin = position(s);
  s.rpos = s.rend = s.wpos = s.wend = 0;
  s.dirty_begin = s.dirty_end = 0;
}

// Writes the dirty range. On failure the pending bytes are lost (the window
// is dropped) and the error indicator is set.
bool write_dirty(Stream& s) {
  if (!in_write_mode(s) || s.dirty_end <= s.dirty_begin) return true;
  bool ok = detail::host_write_at(s.fd, s.path, s.buf.data() + s.dirty_begin, s.dirty_end - s.dirty_begin,
                                  s.buf_origin + s.dirty_begin);
  if (!ok) {
    s.error = true;
    drop_window(s);
    return false;
  }
  s.rend = s.rpos = std::max(s.rend, s.dirty_end);
  s.dirty_begin = s.dirty_end = s.wpos;
  return true;
}

bool to_read_mode(Stream& s) {
  if (!in_write_mode(s)) return true;
  if (!write_dirty(s)) return false;
  s.rpos = s.wpos;  // rend already holds every byte of the window
  s.wpos = s.wend = 0;
  s.dirty_begin = s.dirty_end = 0;
  return true;
}

void to_write_mode(Stream& s) {
  if (in_write_mode(s)) return;
  s.wpos = s.rpos;
  s.rpos = s.rend;
  s.wend = s.buf.size();
  s.dirty_begin = s.dirty_end = s.wpos;
}

// In write mode with a full buffer: writes it and starts an empty window at
// the position. False (error set) when the write failed.
bool advance_window(Stream& s) {
  bool ok = write_dirty(s);
  s.buf_origin = position(s);
  s.rpos = s.rend = s.wpos = 0;
  s.dirty_begin = s.dirty_end = 0;
  s.wend = s.buf.size();
  return ok;
}

// In read mode with nothing left in the window: reads the next window.
int refill(Stream& s) {
  s.buf_origin += s.rpos;
  s.rpos = s.rend = 0;
  std::ptrdiff_t got = detail::host_read_at(s.fd, s.buf.data(), s.buf.size(), s.buf_origin);
  if (got < 0) {
    s.error = true;
    return -1;
  }
  if (got == 0) {
    s.at_end = true;
    return 0;
  }
  s.rend = static_cast<size_t>(got);
  return 1;
}

}  // namespace

bool detail::write_pending(Stream& s) { return s.memory || write_dirty(s); }

StreamPtr detail::make_file_stream(int fd, std::string path, bool can_read, bool can_write) {
  auto s = std::make_unique<Stream>();
  s->fd = fd;
  s->path = std::move(path);
  s->can_read = can_read;
  s->can_write = can_write;
  s->buf.assign(s->buf_size, 0);
  return s;
}

Stream::~Stream() {
  if (fd < 0) return;
  write_dirty(*this);
  detail::host_close(fd);
}

StreamPtr open_memory(std::span<const uint8_t> data) {
  auto s = std::make_unique<Stream>();
  s->memory = true;
  s->can_read = s->can_write = true;
  s->buf.assign(data.begin(), data.end());
  s->rend = s->dirty_end = data.size();
  return s;
}

const std::vector<uint8_t>& memory_contents(Stream& s) {
  static const std::vector<uint8_t> none;
  if (!s.memory) return none;
  memory_to_read_mode(s);
  s.buf.resize(s.dirty_end);
  return s.buf;
}

bool map_image(Stream& s, uint64_t length, MappedImage& image) {
  if (!detail::write_pending(s)) return false;
  if (s.memory) {
    const std::vector<uint8_t>& content = memory_contents(s);
    image.bytes = std::span<const uint8_t>(content.data(), std::min<uint64_t>(length, content.size()));
    return true;
  }
  const std::optional<uint64_t> size = detail::host_file_size(s.fd);
  if (!size) return false;
  const uint64_t n = std::min(length, *size);
  if (n == 0) return true;  // nothing to map; no host maps 0 bytes
  if (n > SIZE_MAX) {
    errno = ENOMEM;
    return false;
  }
  return detail::host_map(s.fd, static_cast<size_t>(n), image);
}

bool close_stream(StreamPtr& s) {
  if (!s) {
    errno = EBADF;
    return false;
  }
  bool ok = true;
  if (!s->memory) {
    ok = write_dirty(*s);
    int saved = errno;
    if (s->error && s->can_write) ok = false;  // bytes written earlier were lost
    if (!detail::host_close(s->fd)) {
      ok = false;
    } else if (!ok) {
      errno = saved;
    }
    s->fd = -1;
  }
  s.reset();
  return ok;
}

void set_buffer(Stream& s, size_t size) {
  size = std::max<size_t>(size, 1);
  s.buf_size = size;
  if (s.memory) return;
  write_dirty(s);
  drop_window(s);
  s.buf.assign(size, 0);
}

int stream_get_slow(Stream& s) {
  if (!s.can_read) {
    fail(s, EBADF);
    return -1;
  }
  if (s.memory) return memory_get(s);
  if (!to_read_mode(s)) return -1;
  if (s.rpos < s.rend) return s.buf[s.rpos++];
  if (refill(s) <= 0) return -1;
  return s.buf[s.rpos++];
}

void stream_put_slow(Stream& s, uint8_t byte) {
  if (!s.can_write) {
    fail(s, EBADF);
    return;
  }
  if (s.memory) {
    memory_put(s, byte);
    return;
  }
  to_write_mode(s);
  if (s.wpos >= s.wend) advance_window(s);
  s.buf[s.wpos++] = byte;
  if (s.wpos > s.dirty_end) s.dirty_end = s.wpos;
}

size_t read_block(Stream& s, void* data, size_t n) {
  if (n == 0) return 0;
  if (!s.can_read) {
    fail(s, EBADF);
    return 0;
  }
  auto* out = static_cast<uint8_t*>(data);
  if (s.memory) return memory_read(s, out, n);
  if (!to_read_mode(s)) return 0;
  size_t done = 0;
  while (done < n) {
    size_t avail = s.rend - s.rpos;
    if (avail > 0) {
      size_t count = std::min(avail, n - done);
      std::memcpy(out + done, s.buf.data() + s.rpos, count);
      s.rpos += count;
      done += count;
      continue;
    }
    if (n - done >= s.buf.size()) {
      // A large request goes straight to the destination.
      s.buf_origin += s.rpos;
      s.rpos = s.rend = 0;
      std::ptrdiff_t got = detail::host_read_at(s.fd, out + done, n - done, s.buf_origin);
      if (got < 0) {
        s.error = true;
        break;
      }
      if (got == 0) {
        s.at_end = true;
        break;
      }
      s.buf_origin += static_cast<uint64_t>(got);
      done += static_cast<size_t>(got);
      continue;
    }
    if (refill(s) <= 0) break;
  }
  return done;
}

size_t write_block(Stream& s, const void* data, size_t n) {
  if (n == 0) return 0;
  if (!s.can_write) {
    fail(s, EBADF);
    return 0;
  }
  const auto* in = static_cast<const uint8_t*>(data);
  if (s.memory) return memory_write(s, in, n);
  to_write_mode(s);
  size_t done = 0;
  while (done < n) {
    if (s.wpos >= s.wend && !advance_window(s)) return done;
    if (s.wpos == 0 && s.rend == 0 && n - done >= s.buf.size()) {
      // An empty window and a large request: written straight from the source.
      if (!detail::host_write_at(s.fd, s.path, in + done, n - done, s.buf_origin)) {
        s.error = true;
        return done;
      }
      s.buf_origin += n - done;
      return n;
    }
    size_t count = std::min(s.wend - s.wpos, n - done);
    std::memcpy(s.buf.data() + s.wpos, in + done, count);
    s.wpos += count;
    if (s.wpos > s.dirty_end) s.dirty_end = s.wpos;
    done += count;
  }
  return done;
}

bool seek_stream(Stream& s, uint64_t offset) {
  if (offset > kMaxOffset || (s.memory && offset > std::numeric_limits<size_t>::max())) {
    errno = EINVAL;
    return false;
  }
  s.at_end = false;
  if (s.memory) {
    memory_to_read_mode(s);
    s.rpos = static_cast<size_t>(offset);
    return true;
  }
  bool ok = to_read_mode(s);
  if (offset >= s.buf_origin && offset - s.buf_origin <= s.rend) {
    s.rpos = static_cast<size_t>(offset - s.buf_origin);
  } else {
    s.buf_origin = offset;
    s.rpos = s.rend = 0;
  }
  return ok;
}

bool seek_relative(Stream& s, int64_t delta) {
  uint64_t pos = position(s);
  uint64_t target;
  if (delta < 0) {
    uint64_t back = static_cast<uint64_t>(-(delta + 1)) + 1;
    if (back > pos) {
      errno = EINVAL;
      return false;
    }
    target = pos - back;
  } else {
    target = pos + static_cast<uint64_t>(delta);
    if (target < pos) {
      errno = EINVAL;
      return false;
    }
  }
  return seek_stream(s, target);
}

uint64_t tell_stream(const Stream& s) { return position(s); }

void rewind_stream(Stream& s) {
  seek_stream(s, 0);
  clear_stream_error(s);
}

bool flush_stream(Stream& s) {
  if (s.memory) return true;
  if (detail::fault_injected(FaultPoint::Flush, s.path)) {
    s.error = true;
    drop_window(s);
    return false;
  }
  if (!write_dirty(s)) return false;
  // Read-ahead is given up, as after fflush, so that the next read sees what
  // other streams on the same file wrote.
  if (!in_write_mode(s)) drop_window(s);
  return true;
}

void clear_stream_error(Stream& s) {
  s.error = false;
  s.at_end = false;
}

std::optional<uint64_t> file_length(Stream& s) {
  if (s.memory) return s.dirty_end;
  std::optional<uint64_t> size = detail::host_file_size(s.fd);
  if (!size) return std::nullopt;
  if (in_write_mode(s) && s.dirty_end > s.dirty_begin) return std::max(*size, s.buf_origin + s.dirty_end);
  return size;
}

bool set_file_length(Stream& s, uint64_t length) {
  if (!s.can_write) {
    errno = EBADF;
    return false;
  }
  if (s.memory) {
    if (length > std::numeric_limits<size_t>::max()) {
      errno = EFBIG;
      return false;
    }
    memory_set_length(s, static_cast<size_t>(length));
    return true;
  }
  if (length > kMaxOffset) {
    errno = EFBIG;
    return false;
  }
  if (!write_dirty(s)) return false;
  drop_window(s);
  return detail::host_set_file_size(s.fd, length);
}

bool sync_stream(Stream& s) {
  if (s.memory) return true;
  if (!write_dirty(s)) return false;
  if (!detail::host_sync(s.fd, s.path)) {
    s.error = true;
    return false;
  }
  return true;
}

}  // namespace brindlex
