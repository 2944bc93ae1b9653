#include "container/chain.h"

#include <algorithm>
#include <optional>

namespace brindlex {
namespace {

constexpr size_t kTailScanSize = 1024;  // at most this many 0x1A bytes may follow the last trailer
constexpr uint8_t kTailFill = 0x1A;     // the end-of-file byte that copying tools append

// The chain is walked with 32-bit positions and lengths. A file of 4 GiB or
// more cannot be described by them, so for these walks it has no usable
// chain: the length is refused instead of being cut to 32 bits.
std::optional<uint32_t> chain_length(Stream& file) {
  std::optional<uint64_t> length = file_length(file);
  if (!length || *length > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*length);
}

bool read_exact(Stream& file, uint32_t offset, uint8_t* bytes, size_t n) {
  return seek_stream(file, offset) && read_block(file, bytes, n) == n;
}

// Reads the 14 bytes that end at end into trailer. False when fewer than 14
// bytes precede end, the read fails, or the bytes are no usable trailer: one
// that begins with the signature and whose length counts at least its own 14
// bytes and reaches no further back than the start of the file. A walk that
// steps back by such a length always moves towards the start, so it ends.
bool read_usable_trailer(Stream& file, uint32_t end, BlockTrailer& trailer) {
  if (end < kTrailerSize) return false;
  uint8_t bytes[kTrailerSize];
  if (!read_exact(file, end - kTrailerSize, bytes, sizeof bytes)) return false;
  trailer = read_trailer(bytes);
  return trailer.signature == kTrailerSignature && trailer.length >= kTrailerSize &&
         trailer.length <= end;
}

}  // namespace

bool seek_last_block(Stream& file) {
  std::optional<uint32_t> length = chain_length(file);
  if (!length) return false;

  // Copying tools may pad a file with 0x1A bytes; the last trailer ends
  // before up to 1024 of them.
  uint8_t tail[kTailScanSize];
  const uint32_t tail_size = std::min<uint32_t>(*length, kTailScanSize);
  if (!read_exact(file, *length - tail_size, tail, tail_size)) return false;
  uint32_t fill = 0;
  while (fill < tail_size && tail[tail_size - 1 - fill] == kTailFill) ++fill;
  const uint32_t end = *length - fill;

  BlockTrailer trailer;
  if (!read_usable_trailer(file, end, trailer) || trailer.kind != kTrailerKind) return false;
  return seek_stream(file, end - trailer.length);
}

uint32_t find_block_by_id(Stream& file, BlockTrailer& trailer, uint16_t id) {
  std::optional<uint32_t> length = chain_length(file);
  if (!length) return 0;
  uint32_t pos = *length;  // trailing 0x1A bytes end the chain here
  while (read_usable_trailer(file, pos, trailer)) {
    pos -= trailer.length;
    uint8_t first[2];
    if (!read_exact(file, pos, first, sizeof first)) return 0;
    // A block at offset 0 matches here but reads as "not found".
    if (static_cast<uint16_t>(first[0] | (first[1] << 8)) == id) return pos;
  }
  return 0;
}

bool is_block_start(Stream& file, uint32_t offset) {
  std::optional<uint32_t> length = chain_length(file);
  if (!length) return false;
  uint32_t pos = *length;
  while (pos > offset) {
    BlockTrailer trailer;
    if (!read_usable_trailer(file, pos, trailer)) return false;
    pos -= trailer.length;
    if (pos == offset) {
      rewind_stream(file);
      return true;
    }
  }
  rewind_stream(file);
  return false;
}

void copy_range(Stream& dest, Stream& src, uint32_t dest_offset, uint32_t src_offset,
                uint32_t count, uint8_t* buffer, size_t buffer_size) {
  // Callers only ask for ranges the source holds. Should the source end
  // early (or a seek fail), nothing more is written and the destination's
  // error indicator is set, so the caller's error test after the copy sees
  // the failure instead of a silently short file.
  bool ok = seek_stream(dest, dest_offset) && seek_stream(src, src_offset);
  if (ok && count != 0 && buffer_size == 0) ok = false;
  while (ok && count != 0) {
    const size_t n = std::min<size_t>(buffer_size, count);
    const size_t got = read_block(src, buffer, n);
    if (got != 0) write_block(dest, buffer, got);
    if (got != n) ok = false;
    count -= static_cast<uint32_t>(got);
  }
  flush_stream(dest);
  if (!ok) dest.error = true;
}

}  // namespace brindlex
