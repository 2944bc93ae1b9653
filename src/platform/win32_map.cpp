// Mapped images on Windows: a read-only view of the old release's file.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace brindlex {

MappedImage::~MappedImage() {
  if (base != nullptr) UnmapViewOfFile(base);
}

bool detail::host_map(int fd, size_t n, MappedImage& image) {
  HANDLE mapping = CreateFileMappingW(detail::handle_of(fd), nullptr, PAGE_READONLY,
                                      static_cast<DWORD>(n >> 32), static_cast<DWORD>(n), nullptr);
  if (mapping == nullptr) {
    detail::set_errno(GetLastError());
    return false;
  }
  void* base = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, n);
  const DWORD error = GetLastError();
  // The view keeps the mapping alive.
  CloseHandle(mapping);
  if (base == nullptr) {
    detail::set_errno(error);
    return false;
  }
  image.base = base;
  image.mapped = n;
  image.bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(base), image.mapped);
  return true;
}

// Scratch buffers come from the heap.
ScratchBuffer::~ScratchBuffer() { delete[] data; }

bool make_scratch_buffer(size_t size, ScratchBuffer& buffer) {
  buffer.data = new (std::nothrow) uint8_t[std::max<size_t>(size, 1)];
  if (buffer.data == nullptr) return false;
  buffer.size = size;
  return true;
}

}  // namespace brindlex
