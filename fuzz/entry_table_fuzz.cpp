// The entry-table reader on any patch source: a separate patch file (the
// input read from offset 0) and a self-contained patch (the input as a file
// whose last block holds the sections). Besides not crashing, the table
// must be what the reading rules give, and the stream must be left where
// the sections start.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "container/chain.h"
#include "container/entry_table.h"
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

// The reading rules, spelled out once more over the plain bytes: the
// positions of the records the table must hold, or the status it must give.
TableStatus expected_table(const uint8_t* data, size_t size, uint64_t start, EntryKinds kinds,
                           std::vector<uint64_t>& positions) {
  const uint64_t end = start == 0 ? size : (size >= kTrailerSize ? size - kTrailerSize : 0);
  uint64_t pos = start;
  size_t limit = kMaxEntries;
  while (pos < end) {
    const uint64_t got = std::min<uint64_t>(kEntrySize, size - pos);
    const uint8_t* r = data + pos;
    const bool compact = got >= 2 && u16_at(r) == kCompactEntryId && kinds == EntryKinds::All;
    if (got >= 2 && u16_at(r) != kEntryId && !compact) {
      if (start != 0 && got >= 3 && u16_at(r) == kTrailerSignature && r[2] == kTrailerKind) break;
      return TableStatus::InvalidId;
    }
    if (got < kEntrySize) return TableStatus::CutShort;
    if (compact) limit = kMaxCompactPatchEntries;
    if (positions.size() == limit) return TableStatus::TooManyHeaders;
    positions.push_back(pos);
    pos += u32_at(r + 4);
  }
  return TableStatus::Ok;
}

void check_table(const uint8_t* data, size_t size, Stream& source, EntryKinds kinds) {
  const uint64_t start = tell_stream(source);
  std::vector<PatchEntry> table;
  const TableStatus status = read_entry_table(source, table, kinds);
  std::vector<uint64_t> positions;
  const TableStatus expected = expected_table(data, size, start, kinds, positions);
  require(status == expected);
  require(tell_stream(source) == start);
  if (status != TableStatus::Ok) {
    require(table.empty());
    return;
  }
  require(table.size() == positions.size());
  for (size_t i = 0; i < table.size(); ++i) {
    // Every record is read field by field and writes back to the same bytes.
    uint8_t bytes[kEntrySize];
    write_entry(table[i], bytes);
    for (size_t k = 0; k < kEntrySize; ++k) require(bytes[k] == data[positions[i] + k]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  const std::span<const uint8_t> bytes(data, size);

  for (EntryKinds kinds : {EntryKinds::All, EntryKinds::ClassicOnly}) {
    StreamPtr separate = open_memory(bytes);
    check_table(data, size, *separate, kinds);

    StreamPtr appended = open_memory(bytes);
    if (seek_last_block(*appended)) {
      require(tell_stream(*appended) < size);
      check_table(data, size, *appended, kinds);
    }
  }
  return 0;
}
