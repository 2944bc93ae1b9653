// rebuild_entry on a fixed old image (the fixture's data file) with the
// input as the entry section. Sections that declare more than a megabyte of
// new bytes are passed over, so the output stays capped. The rebuild must
// end, write no more than new_length plus kMaxOverrun bytes, and give the
// same result with fresh decoder states as with states reused from the
// previous input. It must also give what the plain model (tests/model)
// gives: the same verdict (done or damaged), the same bytes, progress text
// and CRC.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apply/rebuild.h"
#include "container/records.h"
#include "fixture.h"
#include "platform/platform.h"
#include "plain_rebuild.h"

namespace {

using namespace brindlex;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Result {
  RebuildStatus status;
  std::vector<uint8_t> image;
  uint32_t crc;
  std::string console;
};

Result rebuild(const uint8_t* data, size_t size, const PatchEntry& entry, DecoderSlots& slots) {
  static const fuzz::Bytes old = fuzz::fixture_data();
  static const ZeroBitTable zero_bits = make_zero_bit_table();
  StreamPtr patch = open_memory(std::span<const uint8_t>(data, size));
  StreamPtr old_image = open_memory(old);
  StreamPtr work = open_memory();
  Result r;
  capture_console(&r.console, nullptr);
  RebuildOutput out;
  r.status = rebuild_entry(*patch, *old_image, *work, entry, zero_bits, slots, true, out);
  capture_console(nullptr, nullptr);
  r.image = memory_contents(*work);
  r.crc = out.crc;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kEntrySize) return 0;
  const PatchEntry entry = read_entry(data);
  if (entry.new_length > fuzz::kNewBytesCap) return 0;

  static DecoderSlots reused;  // carries the state the previous input left
  DecoderSlots fresh;
  const Result a = rebuild(data, size, entry, reused);
  const Result b = rebuild(data, size, entry, fresh);

  require(a.status == RebuildStatus::Done || a.status == RebuildStatus::Damaged);
  require(a.image.size() <= uint64_t{entry.new_length} + kMaxOverrun);
  require(a.status == b.status && a.image == b.image && a.crc == b.crc && a.console == b.console);
  // Only a finished rebuild says it is done.
  const std::string done = "100% done\r\n";
  const bool says_done =
      a.console.size() >= done.size() && a.console.compare(a.console.size() - done.size(), done.size(), done) == 0;
  require(says_done == (a.status == RebuildStatus::Done));

  static const fuzz::Bytes old = fuzz::fixture_data();
  const model::PlainResult plain = model::plain_rebuild(fuzz::Bytes(data, data + size), entry, old);
  require(plain.damaged == (a.status == RebuildStatus::Damaged));
  require(plain.progress == a.console);
  if (plain.damaged) {
    // The real rebuild stops before a group it may not write.
    require(a.image.size() <= plain.written.size() &&
            std::equal(a.image.begin(), a.image.end(), plain.written.begin()));
  } else {
    require(a.image == plain.written && a.crc == plain.crc);
  }
  return 0;
}
