// Helpers of the apply tests: sections made straight from decoded stream
// contents (so that any stream, well-formed or not, can be written down as
// bytes), and a rebuild over memory streams.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "apply/rebuild.h"
#include "support/test_support.h"

namespace brindlex::testing {

// The two bytes of a 16-bit word as the delta stream holds it.
Bytes word(uint16_t value);
Bytes concat(std::initializer_list<Bytes> parts);

// A section whose control stream decodes to control and whose delta stream
// decodes to delta. entry supplies old_length, new_length and
// escape_threshold; sizes and counters are set from the streams, and
// decode_count to 68 plus both byte counts unless given.
Bytes encode_section(const Bytes& control, const Bytes& delta, PatchEntry entry,
                     std::optional<uint32_t> decode_count = std::nullopt);
PatchEntry entry_of(const Bytes& section);

struct Rebuilt {
  RebuildStatus status;
  Bytes work;                 // the whole work file
  std::string console;        // what went to the standard error handle
  uint32_t crc = 0;
  uint64_t scratch_length = 0;
};

// Compares a rebuild's outcome, bytes, progress text and (with want_crc) CRC
// with the plain model's for the same input (gtest expectations).
void expect_as_the_plain_model(const Bytes& patch, const PatchEntry& entry, const Bytes& old,
                               bool want_crc, const Rebuilt& real);

// Rebuilds from patch (the section, possibly cut short or followed by other
// data) with the given record, the old image in memory, and checks the
// result against the plain model.
Rebuilt rebuild(const Bytes& patch, const PatchEntry& entry, const Bytes& old,
                bool want_crc = false, DecoderSlots* slots = nullptr);
inline Rebuilt rebuild(const Bytes& section, const Bytes& old) {
  return rebuild(section, entry_of(section), old);
}

// The same for a compact entry; with base, the base entry's new release.
Rebuilt rebuild_compact(const Bytes& patch, const PatchEntry& entry, const Bytes& old,
                        const Bytes* base = nullptr);
inline Rebuilt rebuild_compact(const Bytes& section, const Bytes& old) {
  return rebuild_compact(section, entry_of(section), old);
}

// An old image with the make-up of an executable: code-like random bytes,
// runs of zeros, and tables of 32-bit little-endian addresses.
Bytes executable_like(size_t n, std::mt19937& rng);

}  // namespace brindlex::testing
