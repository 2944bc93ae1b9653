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
  if (n == 0) return true;  // nothing to map; mmap refuses a length of 0
  if (n > SIZE_MAX) {
    errno = ENOMEM;
    return false;
  }
  // The pages are mapped at once: the rebuild reads nearly all of them, and
  // one call costs less than a fault on each.
  void* base = mmap(nullptr, static_cast<size_t>(n), PROT_READ, MAP_PRIVATE, s.fd, 0);
  if (base == MAP_FAILED) return false;
  // The rebuild reads it mostly forwards.
  madvise(base, static_cast<size_t>(n), MADV_SEQUENTIAL);
  image.base = base;
  image.mapped = static_cast<size_t>(n);
  image.bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(base), image.mapped);
  return true;
}

}  // namespace brindlex
