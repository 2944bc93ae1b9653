#include "verify/checksum.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlex {
namespace {

constexpr size_t kMarkerSize = sizeof kStampMarker;
constexpr uint64_t kLeftOutFrom = 6;   // S+5 counts; S+6 is the first byte left out
constexpr uint64_t kLeftOutSize = 36;  // S+6 .. S+41; S+42 counts again
constexpr uint16_t kAltMarkerAdjust = 0x40 - 0x23;  // a '#' marker counts as '@'

// The marker search, carried from piece to piece.
struct MarkerSearch {
  size_t matched = 0;  // bytes of the marker matched so far
  bool found = false;
  uint64_t start = 0;  // S, once found
  bool alt = false;    // the fifth byte read 0x23
};

// The first byte equal to c in [p, end), or end. Sixteen bytes are compared
// at once where the processor can: the C library's memchr, called for each
// of the thousands of first bytes an executable holds, takes three times as
// long.
const uint8_t* find_byte(const uint8_t* p, const uint8_t* end, uint8_t c) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(c));
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
    if (hits != 0) return p + std::countr_zero(hits);
  }
#endif
  const void* hit = p == end ? nullptr : std::memchr(p, c, static_cast<size_t>(end - p));
  return hit ? static_cast<const uint8_t*>(hit) : end;
}

// Continues the search over piece, whose first byte lies at offset base.
// A byte that breaks a partial match is not tried again as a first byte.
void search_marker(MarkerSearch& s, const uint8_t* piece, size_t n, uint64_t base) {
  size_t j = 0;
  while (j < n) {
    if (s.matched == 0) {
      const uint8_t* hit = find_byte(piece + j, piece + n, kStampMarker[0]);
      if (hit == piece + n) return;
      j = static_cast<size_t>(hit - piece) + 1;
      s.matched = 1;
      continue;
    }
    const uint8_t b = piece[j];
    const bool last = s.matched == kMarkerSize - 1;
    if (b == kStampMarker[s.matched] || (last && b == kStampMarkerAlt)) {
      if (last) {
        s.found = true;
        s.alt = b == kStampMarkerAlt;
        s.start = base + j - (kMarkerSize - 1);
        return;
      }
      ++s.matched;
    } else {
      s.matched = 0;
    }
    ++j;
  }
}

uint32_t byte_sum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;  // wraps modulo 2^32, a multiple of 65536
  // Blocks of 256 bytes in sixteen 16-bit lanes (each at most 16 x 255): a
  // loop of fixed length that the compiler turns into vector additions,
  // some six times faster than a byte at a time.
  constexpr size_t kLanes = 16;
  constexpr size_t kBlock = 256;
  for (; n >= kBlock; n -= kBlock, p += kBlock) {
    uint16_t lanes[kLanes] = {};
    for (size_t j = 0; j < kBlock; j += kLanes)
      for (size_t i = 0; i < kLanes; ++i) lanes[i] = static_cast<uint16_t>(lanes[i] + p[j + i]);
    for (uint16_t lane : lanes) sum += lane;
  }
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

// The pass over the pieces, in order; the pieces come from a read into the
// caller's buffer or straight from a mapped image.
struct ChecksumPass {
  uint32_t length;
  ChecksumResult result;
  MarkerSearch marker;
  uint32_t sum = 0;
  uint64_t done = 0;  // bytes summed so far; the next piece starts here

  void feed(const uint8_t* piece, size_t got) {
    const uint64_t base = done;
    done += got;
    write_err_progress(static_cast<uint32_t>(done * 100 / length), "% Checksummed\r");

    sum += byte_sum(piece, got);
    if (!marker.found) {
      search_marker(marker, piece, got, base);
      if (marker.found) {
        result.stamp_offset = static_cast<uint32_t>(marker.start);
        if (marker.alt) sum += kAltMarkerAdjust;
      }
    }
    if (marker.found) {
      // The left-out bytes that lie in this piece; the region may begin in
      // a later piece (S+5 is the next piece's first byte) or straddle any
      // number of pieces.
      const uint64_t from = std::max(marker.start + kLeftOutFrom, base);
      const uint64_t to = std::min(marker.start + kLeftOutFrom + kLeftOutSize, done);
      if (from < to) sum -= byte_sum(piece + (from - base), static_cast<size_t>(to - from));
    }
  }

  ChecksumResult finish() {
    write_err_text("\r\n");
    result.sum = static_cast<uint16_t>(sum);
    return result;
  }
};

}  // namespace

ChecksumResult source_checksum(uint8_t* buffer, size_t buffer_size, uint32_t length, Stream& file) {
  ChecksumPass pass{length, {}, {}};
  while (pass.done < length && buffer_size != 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_size, length - pass.done));
    const size_t got = read_block(file, buffer, want);
    if (got == 0) break;  // the caller checked the length; end with what was read
    pass.feed(buffer, got);
  }
  rewind_stream(file);
  return pass.finish();
}

ChecksumResult source_checksum(std::span<const uint8_t> image, size_t piece_size, uint32_t length) {
  ChecksumPass pass{length, {}, {}};
  const uint64_t end = std::min<uint64_t>(length, image.size());
  while (pass.done < end && piece_size != 0) {
    const size_t got = static_cast<size_t>(std::min<uint64_t>(piece_size, end - pass.done));
    pass.feed(image.data() + pass.done, got);
  }
  return pass.finish();
}

}  // namespace brindlex
