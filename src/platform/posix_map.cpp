// Mapped images on POSIX hosts: mmap of the old release, read only.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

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

}  // namespace brindlex
