/*
 * Turns the program headers of an ELF image or the section headers of a PE image into ranges that
 * pair file offsets with addresses. exe_layout picks the parser by the first bytes, cuts the
 * ranges to the image, and returns them only if usable accepts them all. One bad range therefore
 * costs the whole layout, and the caller gets an empty one.
 */
#include "maker/exe_layout.h"

#include <algorithm>
#include <vector>

namespace brindlex {
namespace {

uint64_t le(std::span<const uint8_t> b, uint64_t at, unsigned bytes) {
  // Compared by subtraction, since at + bytes could wrap. A field outside the image reads as 0.
  if (at > b.size() || bytes > b.size() - at) return 0;
  uint64_t v = 0;
  for (unsigned i = bytes; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}

std::vector<LoadedRange> elf_segments(std::span<const uint8_t> b) {
  std::vector<LoadedRange> out;
  // Bytes 4 and 5 are indexed directly, which relies on exe_layout having checked for at least 64
  // bytes.
  const bool wide = b[4] == 2;  // ELFCLASS64
  if ((b[4] != 1 && !wide) || b[5] != 1) return out;  // little-endian only
  constexpr uint32_t kLoad = 1;
  const uint64_t phoff = wide ? le(b, 0x20, 8) : le(b, 0x1C, 4);
  const uint64_t entsize = le(b, wide ? 0x36 : 0x2A, 2);
  const uint64_t count = le(b, wide ? 0x38 : 0x2C, 2);
  if (entsize < (wide ? 56u : 32u)) return out;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t h = phoff + i * entsize;
    if (h > b.size() || b.size() - h < entsize) return {};
    if (le(b, h, 4) != kLoad) continue;
    LoadedRange s;
    s.file_offset = wide ? le(b, h + 8, 8) : le(b, h + 4, 4);
    s.address = wide ? le(b, h + 16, 8) : le(b, h + 8, 4);
    s.length = wide ? le(b, h + 32, 8) : le(b, h + 16, 4);
    if (s.length != 0) out.push_back(s);
  }
  return out;
}

std::vector<LoadedRange> pe_segments(std::span<const uint8_t> b) {
  std::vector<LoadedRange> out;
  const uint64_t pe = le(b, 0x3C, 4);
  if (le(b, pe, 4) != 0x00004550) return out;  // "PE\0\0"
  const uint64_t count = le(b, pe + 6, 2);
  const uint64_t optional_size = le(b, pe + 20, 2);
  const uint64_t opt = pe + 24;
  const uint64_t magic = le(b, opt, 2);
  uint64_t image_base;
  if (magic == 0x20B) image_base = le(b, opt + 24, 8);       // PE32+
  else if (magic == 0x10B) image_base = le(b, opt + 28, 4);  // PE32
  else return out;
  const uint64_t headers = le(b, opt + 60, 4);
  // The headers themselves are mapped at the image base, from file offset 0.
  if (headers != 0) out.push_back({0, image_base, headers});
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t h = opt + optional_size + i * 40;
    if (h > b.size() || b.size() - h < 40) return {};
    const uint64_t virtual_size = le(b, h + 8, 4);
    const uint64_t rva = le(b, h + 12, 4);
    const uint64_t raw_size = le(b, h + 16, 4);
    const uint64_t raw = le(b, h + 20, 4);
    // Only bytes both stored and mapped count: virtual size 0x1234 with raw size 0x1400 gives
    // 0x1234, leaving out the file padding.
    const uint64_t length = virtual_size == 0 ? raw_size : std::min(virtual_size, raw_size);
    if (length != 0 && raw != 0) out.push_back({raw, image_base + rva, length});
  }
  return out;
}

// Ascending and disjoint in both file offsets and addresses, and few
// enough for the header.
bool usable(const std::vector<LoadedRange>& ranges) {
  if (ranges.size() > kMaxLoadedRanges) return false;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const LoadedRange& r = ranges[i];
    // An address range that wraps would defeat the comparison with the next range below.
    if (r.address + r.length < r.address) return false;
    if (i != 0) {
      const LoadedRange& p = ranges[i - 1];
      if (r.file_offset < p.file_offset + p.length || r.address < p.address + p.length) return false;
    }
  }
  return true;
}

}  // namespace

Layout exe_layout(std::span<const uint8_t> image) {
  std::vector<LoadedRange> segments;
  if (image.size() >= 64 && image[0] == 0x7F && image[1] == 'E' && image[2] == 'L' && image[3] == 'F')
    segments = elf_segments(image);
  else if (image.size() >= 64 && image[0] == 'M' && image[1] == 'Z')
    segments = pe_segments(image);
  // Only what lies in the image (which is below 4 GiB).
  for (LoadedRange& s : segments) {
    // Cut before usable runs, so that its file offset sums stay within the image and cannot wrap.
    if (s.file_offset >= image.size()) s.length = 0;
    else s.length = std::min(s.length, image.size() - s.file_offset);
  }
  std::erase_if(segments, [](const LoadedRange& s) { return s.length == 0; });
  return usable(segments) ? Layout(std::move(segments)) : Layout{};
}

}  // namespace brindlex
