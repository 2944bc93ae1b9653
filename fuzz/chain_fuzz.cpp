// The trailer walks on any file: seek_last_block, find_block_by_id and
// is_block_start must end, stay inside the file, and agree with the chain
// as a plain backward walk over the bytes finds it. The input's first two
// bytes are the id looked for, the next four an offset asked about, the
// rest the file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "container/chain.h"
#include "container/records.h"
#include "platform/platform.h"

namespace {

using namespace brindlex;

uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32_at(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void require(bool ok) {
  if (!ok) std::abort();
}

// The first bytes of the blocks of the chain that ends at end, nearest the
// end first: a trailer is usable when it begins with the signature and its
// length counts its own 14 bytes and reaches no further back than offset 0.
std::vector<uint32_t> chain_starts(const uint8_t* file, uint32_t end) {
  std::vector<uint32_t> starts;
  uint32_t pos = end;
  while (pos >= kTrailerSize) {
    const uint8_t* t = file + pos - kTrailerSize;
    const uint32_t length = u32_at(t + 10);
    if (u16_at(t) != kTrailerSignature || length < kTrailerSize || length > pos) break;
    pos -= length;
    starts.push_back(pos);
  }
  return starts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint16_t id = u16_at(data);
  const uint32_t asked = u32_at(data + 2);
  const uint8_t* file = data + 6;
  const uint32_t length = static_cast<uint32_t>(size - 6);
  StreamPtr s = open_memory(std::span<const uint8_t>(file, length));

  // The last block, behind up to 1024 bytes of 0x1A.
  uint32_t end = length;
  while (end > 0 && length - end < 1024 && file[end - 1] == 0x1A) --end;
  const std::vector<uint32_t> from_end = chain_starts(file, end);
  const bool last_usable = !from_end.empty() && file[end - kTrailerSize + 2] == kTrailerKind;
  if (seek_last_block(*s)) {
    require(last_usable);
    require(tell_stream(*s) == from_end.front());
  } else {
    require(!last_usable);
  }

  // find_block_by_id does not skip 0x1A bytes; a block at offset 0 reads as
  // not found.
  const std::vector<uint32_t> starts = chain_starts(file, length);
  uint32_t expected = 0;
  for (uint32_t p : starts) {
    if (p + 2 <= length && u16_at(file + p) == id) {
      expected = p;
      break;
    }
    if (p + 2 > length) break;  // the id cannot be read: the walk ends
  }
  BlockTrailer trailer;
  const uint32_t found = find_block_by_id(*s, trailer, id);
  require(found == expected);
  if (found != 0) {
    require(trailer.signature == kTrailerSignature);
    require(found + uint64_t{trailer.length} <= length);
  }

  // is_block_start for the asked offset and for every block of the chain.
  auto is_start = [&](uint32_t offset) {
    return offset < length && std::find(starts.begin(), starts.end(), offset) != starts.end();
  };
  require(is_block_start(*s, asked) == is_start(asked));
  for (size_t i = 0; i < starts.size() && i < 16; ++i) {
    require(is_block_start(*s, starts[i]));
    require(tell_stream(*s) == 0);
  }
  return 0;
}
