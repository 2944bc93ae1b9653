// Mapped images on POSIX hosts: mmap of the old release, read only; and
// scratch buffers, mapped with their pages present.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/host.h"
#include "platform/platform.h"

namespace brindlex {

MappedImage::~MappedImage() {
  if (base != nullptr) munmap(base, mapped);
}

bool detail::host_map(int fd, size_t n, MappedImage& image) {
  // The pages are mapped at once: the rebuild reads nearly all of them, and
  // one call costs less than a fault on each.
  void* base = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) return false;
  // The rebuild reads it mostly forwards.
  madvise(base, n, MADV_SEQUENTIAL);
  image.base = base;
  image.mapped = n;
  image.bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(base), image.mapped);
  return true;
}

namespace {
// Smaller scratch buffers come from the heap: a mapping of their own costs
// more than their faults.
constexpr size_t kMappedFrom = size_t{1} << 20;
}  // namespace

ScratchBuffer::~ScratchBuffer() {
  if (mapped != 0) munmap(data, mapped);
  else delete[] data;
}

bool make_scratch_buffer(size_t size, ScratchBuffer& buffer) {
  if (size < kMappedFrom) {
    buffer.data = new (std::nothrow) uint8_t[std::max<size_t>(size, 1)];
    if (buffer.data == nullptr) return false;
  } else {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (base == MAP_FAILED) return false;
    buffer.data = static_cast<uint8_t*>(base);
    buffer.mapped = size;
  }
  buffer.size = size;
  return true;
}

}  // namespace brindlex
