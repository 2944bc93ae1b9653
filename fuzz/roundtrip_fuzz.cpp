// The entry writer and the rebuild against each other: a new image and an
// edit script made from the input, against the fixed old image, are written
// as an entry section whose rebuild must give exactly the new image.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apply/entry_writer.h"
#include "apply/rebuild.h"
#include "fixture.h"
#include "platform/platform.h"

namespace {

using namespace brindlex;

void require(bool ok) {
  if (!ok) std::abort();
}

// Reads the input a byte at a time; 0 once it is used up.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t next() { return pos < size ? data[pos++] : 0; }
  bool left() const { return pos < size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::Bytes old = fuzz::fixture_data();
  static const ZeroBitTable zero_bits = make_zero_bit_table();
  if (size < 1) return 0;
  Input in{data, size};
  const int16_t threshold = static_cast<int16_t>(static_cast<int8_t>(in.next()) % 10);

  // Each op byte: the kind in the top two bits, a length in the low six
  // (times the following byte for long runs when bit 5 is set).
  EditScript script;
  fuzz::Bytes image;
  size_t old_pos = 0;
  while (in.left() && image.size() < 200000) {
    const uint8_t op = in.next();
    uint32_t length = op & 0x1F;
    if (op & 0x20) length *= 1u + in.next();
    switch (op >> 6) {
      case 0:
      case 1: {  // aligned: the old bytes, some changed by the next input byte
        const uint8_t change = (op >> 6) ? in.next() : 0;
        for (uint32_t i = 0; i < length; ++i, ++old_pos) {
          const uint8_t o = old_pos < old.size() ? old[old_pos] : 255;
          image.push_back(static_cast<uint8_t>(o + ((i % 3 == 0) ? change : 0)));
        }
        script.push_back({EditKind::Align, length});
        break;
      }
      case 2:  // old bytes left out
        old_pos += length;
        script.push_back({EditKind::Delete, length});
        break;
      default:  // new bytes
        for (uint32_t i = 0; i < length; ++i) image.push_back(in.next());
        script.push_back({EditKind::Insert, length});
        break;
    }
  }

  PatchEntry fields;
  const fuzz::Bytes section = write_entry_section(old, image, script, threshold, fields);
  StreamPtr patch = open_memory(section);
  StreamPtr old_image = open_memory(old);
  StreamPtr work = open_memory();
  DecoderSlots slots;
  RebuildOutput out;
  std::string console;
  capture_console(&console, nullptr);
  const PatchEntry entry = read_entry(section.data());
  const RebuildStatus status =
      rebuild_entry(*patch, *old_image, *work, entry, zero_bits, slots, false, out);
  capture_console(nullptr, nullptr);
  require(status == RebuildStatus::Done);
  std::vector<uint8_t> got = memory_contents(*work);
  require(got.size() >= image.size() && got.size() - image.size() <= 7);
  got.resize(image.size());
  require(got == image);
  return 0;
}
