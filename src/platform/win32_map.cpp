// Mapped images on Windows: a read-only view of the old release's file.
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace brindlex {

MappedImage::~MappedImage() {
  if (base != nullptr) UnmapViewOfFile(base);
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
  if (n == 0) return true;  // nothing to map; a mapping of 0 bytes is refused
  if (n > SIZE_MAX) {
    errno = ENOMEM;
    return false;
  }
  HANDLE mapping = CreateFileMappingW(detail::handle_of(s.fd), nullptr, PAGE_READONLY,
                                      static_cast<DWORD>(n >> 32), static_cast<DWORD>(n), nullptr);
  if (mapping == nullptr) {
    detail::set_errno(GetLastError());
    return false;
  }
  void* base = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<size_t>(n));
  const DWORD error = GetLastError();
  // The view keeps the mapping alive.
  CloseHandle(mapping);
  if (base == nullptr) {
    detail::set_errno(error);
    return false;
  }
  image.base = base;
  image.mapped = static_cast<size_t>(n);
  image.bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(base), image.mapped);
  return true;
}

}  // namespace brindlex
