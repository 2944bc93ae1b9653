/*
 * Turns decoded stream contents into patch sections, runs rebuilds over memory streams and gathers
 * their status, bytes, console text and CRC. encode_section encodes both streams first and writes
 * the record last; entry_of reads that record back for the rebuild. rebuild also has its result
 * checked against the plain model, which rebuild_compact does not.
 */
#include "apply_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "apply/compact_rebuild.h"
#include "codec/huff.h"
#include "platform/platform.h"
#include "plain_rebuild.h"

namespace brindlex::testing {

// Low byte first: 0x1234 becomes 0x34, 0x12.
Bytes word(uint16_t value) {
  return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

namespace {

// count is the model's own byte count, read after the encoder is finished. encode_section asks for
// a primed model for the control stream and an unprimed one for the delta stream.
Bytes encode_stream(const Bytes& data, bool primed, uint32_t& count) {
  std::unique_ptr<HuffModel> slot;
  HuffModel& model = *huff_create(slot);
  if (primed) huff_prime(model);
  reset_encoder(model);
  StreamPtr out = open_memory();
  encode_block(model, *out, data.data(), data.size());
  finish_encoder(model, *out);
  count = get_byte_count(model);
  return memory_contents(*out);
}

}  // namespace

Bytes encode_section(const Bytes& control, const Bytes& delta, PatchEntry entry,
                     std::optional<uint32_t> decode_count) {
  Bytes control_stream = encode_stream(control, true, entry.control_counter);
  Bytes delta_stream = encode_stream(delta, false, entry.delta_counter);
  entry.control_size = static_cast<uint32_t>(control_stream.size());
  entry.section_size =
      static_cast<uint32_t>(kEntrySize + control_stream.size() + delta_stream.size());
  // section_size counts encoded bytes, this one decoded bytes: 10 of control and 20 of delta give
  // 68 + 10 + 20 = 98. A given value is stored as it is, even if it disagrees with the streams.
  entry.decode_count = decode_count.value_or(
      static_cast<uint32_t>(kEntrySize + control.size() + delta.size()));
  Bytes section(kEntrySize);
  write_entry(entry, section.data());
  return concat({section, control_stream, delta_stream});
}

// The pointer carries no length, so section must hold at least kEntrySize bytes.
PatchEntry entry_of(const Bytes& section) { return read_entry(section.data()); }

void expect_as_the_plain_model(const Bytes& patch, const PatchEntry& entry, const Bytes& old,
                               bool want_crc, const Rebuilt& real) {
  // A failure to make or write the scratch file is not the rebuild's verdict.
  if (real.status != RebuildStatus::Done && real.status != RebuildStatus::Damaged) return;
  const model::PlainResult plain = model::plain_rebuild(patch, entry, old);
  SCOPED_TRACE("against the plain model");
  EXPECT_EQ(real.status == RebuildStatus::Damaged, plain.damaged);
  EXPECT_EQ(real.console, plain.progress);
  // The size test must come first: std::equal reads as many bytes of plain.written as real.work
  // holds.
  if (plain.damaged) {
    // The real rebuild stops before a group it may not write; what it did
    // write is what the model wrote first.
    EXPECT_TRUE(real.work.size() <= plain.written.size() &&
                std::equal(real.work.begin(), real.work.end(), plain.written.begin()));
    return;
  }
  EXPECT_TRUE(real.work == plain.written)
      << real.work.size() << " bytes written, the model wrote " << plain.written.size();
  // Without want_crc the rebuild's CRC is left uncompared.
  if (want_crc) {
    EXPECT_EQ(real.crc, plain.crc);
  }
}

Rebuilt rebuild(const Bytes& patch, const PatchEntry& entry, const Bytes& old, bool want_crc,
                DecoderSlots* slots) {
  // Built on the first call and shared by later ones.
  static const ZeroBitTable zero_bits = make_zero_bit_table();
  DecoderSlots own_slots;
  StreamPtr patch_stream = open_memory(patch);
  StreamPtr old_stream = open_memory(old);
  StreamPtr work = open_memory();
  Rebuilt result;
  capture_console(&result.console, nullptr);
  RebuildOutput out;
  result.status = rebuild_entry(*patch_stream, *old_stream, *work, entry, zero_bits,
                                slots ? *slots : own_slots, want_crc, out);
  // The capture holds a pointer into result, so it ends before result is compared and returned.
  capture_console(nullptr, nullptr);
  result.work = memory_contents(*work);
  result.crc = out.crc;
  // The length stays 0 when there is no scratch file or its length cannot be read.
  if (out.delta_scratch) result.scratch_length = file_length(*out.delta_scratch).value_or(0);
  expect_as_the_plain_model(patch, entry, old, want_crc, result);
  return result;
}

// Without a base the rebuild gets a null stream and length 0. scratch_length keeps its default.
Rebuilt rebuild_compact(const Bytes& patch, const PatchEntry& entry, const Bytes& old,
                        const Bytes* base) {
  StreamPtr patch_stream = open_memory(patch);
  StreamPtr old_stream = open_memory(old);
  StreamPtr work = open_memory();
  StreamPtr base_stream = base ? open_memory(*base) : nullptr;
  Rebuilt result;
  capture_console(&result.console, nullptr);
  RebuildOutput out;
  result.status = rebuild_compact_entry(*patch_stream, *old_stream, *work, entry, out,
                                        base_stream.get(),
                                        base ? static_cast<uint32_t>(base->size()) : 0);
  capture_console(nullptr, nullptr);
  result.work = memory_contents(*work);
  result.crc = out.crc;
  return result;
}

// About half the runs are random bytes, a quarter zeros and a quarter address tables. Runs are 1
// to 300 bytes long, so the last may overshoot n and is cut off at the end.
Bytes executable_like(size_t n, std::mt19937& rng) {
  Bytes b;
  while (b.size() < n) {
    size_t run = 1 + rng() % 300;
    switch (rng() % 4) {
      case 0: b.insert(b.end(), run, 0); break;
      case 1:
        // Whole addresses are written, 0x40 apart: a run of 10 gives two and drops the odd 2
        // bytes; a run below 4 adds nothing and the outer loop draws again.
        for (uint32_t a = rng(); run >= 4; run -= 4, a += 0x40)
          for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(a >> (8 * i)));
        break;
      default:
        while (run-- > 0) b.push_back(static_cast<uint8_t>(rng()));
    }
  }
  b.resize(n);
  return b;
}

}  // namespace brindlex::testing
