// The compact rebuild on a fixed old image (the fixture's data file). The
// first byte chooses what the rest is:
//   even: the content of a frame (an edit script in chunks), which is
//         compressed into a section here; the rebuild must agree with the
//         plain model (tests/apply/compact_model.h) on whether it is
//         damaged and on every byte it makes;
//   odd:  a whole section (record, header and frame); the rebuild must end
//         as Done or Damaged and never write past new_length.
// Bytes 1 to 4 of an even input give new_length (capped), byte 5 the flags:
// bit 0 adds with carry; bit 1 a predicting script (its operations
// first), bits 2 to 4 what is predicted, bits 5 and 6 the layouts (none,
// the old image's file offsets loaded at 0x400000 in one range, or cut in
// two ranges); bit 7 splits the old image in two, the entry's own old file
// and the new release of a base that follows it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "apply/compact_rebuild.h"
#include "apply/compact_model.h"  // tests/apply
#include "container/compact.h"
#include "container/records.h"
#include "fixture.h"
#include "platform/platform.h"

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

Result rebuild(std::span<const uint8_t> section, const PatchEntry& entry, const fuzz::Bytes& old,
               const fuzz::Bytes* base = nullptr) {
  StreamPtr patch = open_memory(section);
  StreamPtr old_image = open_memory(old);
  StreamPtr work = open_memory();
  StreamPtr base_image = base ? open_memory(*base) : nullptr;
  Result r;
  capture_console(&r.console, nullptr);
  RebuildOutput out;
  r.status = rebuild_compact_entry(*patch, *old_image, *work, entry, out, base_image.get(),
                                   base ? static_cast<uint32_t>(base->size()) : 0);
  capture_console(nullptr, nullptr);
  r.image = memory_contents(*work);
  r.crc = out.crc;
  return r;
}

bool says_done(const std::string& console) { return console.ends_with("100% done\r\n"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::Bytes old = fuzz::fixture_data();
  if (size < 1) return 0;
  if (data[0] % 2 == 1) {
    const std::span<const uint8_t> section(data + 1, size - 1);
    if (section.size() < kEntrySize) return 0;
    const PatchEntry entry = read_entry(section.data());
    if (entry.new_length > fuzz::kNewBytesCap) return 0;
    const Result r = rebuild(section, entry, old);
    require(r.status == RebuildStatus::Done || r.status == RebuildStatus::Damaged);
    require(r.image.size() <= entry.new_length);
    require(says_done(r.console) == (r.status == RebuildStatus::Done));
    return 0;
  }
  if (size < 6) return 0;
  const uint32_t new_length =
      (data[1] | data[2] << 8 | data[3] << 16 | uint32_t{data[4]} << 24) % (fuzz::kNewBytesCap + 1);
  const uint8_t choice = data[5];
  const bool on_base = choice & 0x80;
  const std::vector<uint8_t> content(data + 6, data + size);
  const long split = static_cast<long>(on_base ? old.size() / 2 : old.size());
  const fuzz::Bytes own(old.begin(), old.begin() + split);
  const fuzz::Bytes base(old.begin() + split, old.end());
  const uint32_t old_length = static_cast<uint32_t>(own.size());
  CompactHeader header;
  header.flags = (choice & 1 ? kAddCarries : 0) | (choice & 2 ? kPredicts : 0) | (on_base ? kHasBase : 0);
  header.prediction = (choice >> 2) & kKnownPredictions;
  const uint64_t whole = old.size();
  const uint64_t half = whole / 2 + 1;
  switch ((choice >> 5) & 3) {
    case 1: header.old_layout = header.new_layout = {{0, 0x400000, whole + 1}}; break;
    case 2:
      header.old_layout = {{0, 0x400000, half}, {half, 0x800000, half}};
      header.new_layout = {{0, 0x400000, half + 64}, {half + 64, 0x801000, half}};
      break;
    default: break;
  }
  const testing::CompactModelResult model =
      testing::compact_model(own, old_length, new_length, header, content, on_base ? &base : nullptr);
  const std::vector<uint8_t> section =
      testing::section_of_content(content, old_length, new_length, header, model.image);
  const Result r = rebuild(section, read_entry(section.data()), own, on_base ? &base : nullptr);
  require(r.status == (model.damaged ? RebuildStatus::Damaged : RebuildStatus::Done));
  require(r.image.size() <= new_length);
  if (!model.damaged) require(r.image == model.image);
  require(says_done(r.console) == !model.damaged);
  return 0;
}
