#include "apply/rebuild.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "verify/crc32.h"

namespace brindlex {

ZeroBitTable make_zero_bit_table() {
  ZeroBitTable table{};
  for (unsigned v = 0; v < 256; ++v) table.count[v] = static_cast<uint8_t>(8 - std::popcount(v));
  return table;
}

namespace {

constexpr size_t kFileBuffer = 65536;     // work file and delta scratch file: a 5000-byte
                                          // buffer costs some 8% more time in write calls
constexpr uint16_t kProgressEvery = 32;   // control bytes between progress checks
constexpr size_t kChunk = 4096;           // output handed to the work file (and the CRC) at once

// The old image as the rebuild sees it: old_length bytes, then 255 for ever.
struct OldImage {
  Stream& stream;
  uint64_t left;  // bytes of the image not yet read or skipped

  int next() {
    if (left == 0) return 255;
    --left;
    int byte = stream_get(stream);
    return byte < 0 ? 255 : byte;  // a file shorter than old_length reads 255 too
  }

  // n bytes at once, as n calls of next() give them.
  void read(uint8_t* to, size_t n) {
    size_t from_file = static_cast<size_t>(std::min<uint64_t>(n, left));
    size_t got = from_file == 0 ? 0 : read_block(stream, to, from_file);
    left -= got;
    for (size_t i = got; i < n; ++i) to[i] = static_cast<uint8_t>(next());  // short file, or past the end
  }

  void skip(uint32_t n) {
    if (n >= left) {
      left = 0;  // everything from here on reads 255; no need to move
    } else {
      left -= n;
      if (!seek_relative(stream, n)) left = 0;
    }
  }
};

// The new image on its way to the work file, in chunks, with its CRC.
struct NewImage {
  Stream& work;
  uint64_t room;           // bytes that may still be written before the entry counts as damaged
  bool want_crc;
  NewReleaseCrc crc;
  size_t used = 0;
  uint8_t chunk[kChunk];

  NewImage(Stream& work_file, uint64_t limit, bool with_crc, const PatchEntry& entry)
      : work(work_file), room(limit), want_crc(with_crc), crc(start_new_release_crc(entry)) {}

  // Claims n bytes of the room; false when a well-formed entry never writes them.
  bool claim(uint64_t n) {
    if (n > room) return false;
    room -= n;
    return true;
  }

  void put(uint8_t byte) {
    chunk[used++] = byte;
    if (used == kChunk) flush();
  }

  // n bytes of the old image, unchanged.
  void put_old(OldImage& old, size_t n) {
    while (n != 0) {
      size_t take = std::min(n, kChunk - used);
      old.read(chunk + used, take);
      used += take;
      n -= take;
      if (used == kChunk) flush();
    }
  }

  void flush() {
    if (want_crc) feed_new_release_crc(crc, chunk, used);
    write_block(work, chunk, used);
    used = 0;
  }
};

// Copies the delta stream into the scratch file; false when the scratch file
// could not take it (errno set by the failed write).
bool copy_delta_stream(Stream& patch, Stream& scratch, uint64_t size) {
  uint8_t buffer[kChunk];
  while (size != 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, sizeof buffer));
    size_t got = read_block(patch, buffer, want);
    if (got == 0) break;  // the patch source ends early: the decoder will run dry
    write_block(scratch, buffer, got);
    size -= got;
  }
  return flush_stream(scratch);
}

void write_progress(uint32_t output_count, uint32_t new_length, uint64_t& mark) {
  uint64_t percent = new_length == 0 ? 0 : uint64_t{output_count} * 100 / new_length;
  write_err_progress(static_cast<uint32_t>(std::min<uint64_t>(percent, UINT32_MAX)), "% done\r");
  mark = (percent + 1) * new_length / 100;
}

struct Decoders {
  HuffModel& control;
  HuffModel& delta;
  Stream& patch;    // the control stream is read straight from the patch source
  Stream& scratch;  // the delta stream from its copy
};

// Writes n bytes taken literally from the delta stream.
bool insert_literal(Decoders& in, NewImage& out, int32_t& budget, uint32_t n) {
  if (!out.claim(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    int byte = decode_byte(in.delta, in.scratch);
    if (byte == kEndValue) return false;
    --budget;
    out.put(static_cast<uint8_t>(byte));
  }
  return true;
}

// The escape behind a control byte. Gives the count that goes into the
// output count, or none when the section is damaged.
std::optional<uint32_t> run_escape(Decoders& in, OldImage& old, NewImage& out, int32_t& budget) {
  int word = decode_word(in.delta, in.scratch);
  if (word == kEndValue) return std::nullopt;
  budget -= 2;
  uint32_t n = static_cast<uint32_t>(word) & kEscapeCountMask;
  switch (static_cast<uint32_t>(word) & kEscapeKindMask) {
    case ESC_NOP:
      return n;
    case ESC_DELETE_INSERT: {
      old.skip(n);
      int second = decode_word(in.delta, in.scratch);
      if (second == kEndValue) return std::nullopt;
      budget -= 2;
      n = static_cast<uint32_t>(second) & kEscapeCountMask;
      break;
    }
    case ESC_INSERT:
      break;
    default:  // ESC_REPLACE
      old.skip(n);
      break;
  }
  if (!insert_literal(in, out, budget, n)) return std::nullopt;
  return n;
}

RebuildStatus run_loop(Decoders& in, OldImage& old, NewImage& out, const PatchEntry& entry,
                       const ZeroBitTable& zero_bits) {
  int32_t budget = static_cast<int32_t>(entry.decode_count - kEntrySize);
  const int16_t threshold = static_cast<int16_t>(entry.escape_threshold);
  uint16_t control_bytes = 0;  // wraps, as the multiple-of-32 test allows
  uint32_t output_count = 0;   // bytes written plus the counts of ESC_NOP words
  uint64_t mark = 0;
  unsigned carry = 0;

  // Control byte 0 copies eight old bytes and, when it calls for no escape,
  // nothing else happens; a repeat of 0 in the control decoder hands out such
  // bytes without reading a bit, so they are taken as a block.
  const bool zero_is_plain = zero_bits.count[0] > threshold;
  HuffModel& controls = in.control;

  while (budget > 0) {
    if (zero_is_plain && controls.repeat_count != 0 && controls.pair_first == 0 &&
        controls.pair_second == 0) {
      // The block ends where a byte at a time would do something else: at the
      // end of the repeat, of the decoder's byte limit or of the budget, at
      // the next progress check, and before a claim that would fail.
      uint32_t k = std::min<uint32_t>(controls.repeat_count, controls.byte_count);
      k = std::min<uint32_t>(k, static_cast<uint32_t>(budget));
      k = std::min<uint32_t>(k, kProgressEvery - control_bytes % kProgressEvery);
      k = static_cast<uint32_t>(std::min<uint64_t>(k, out.room / 8));
      if (k != 0) {
        controls.byte_count -= k;
        controls.repeat_count = static_cast<uint16_t>(controls.repeat_count - k);
        // The phase the k single steps would leave.
        uint8_t phase = controls.repeat_phase == 1 ? 2 : 1;
        if ((k - 1) % 2 != 0) phase = phase == 1 ? 2 : 1;
        controls.repeat_phase = phase;
        control_bytes = static_cast<uint16_t>(control_bytes + k);
        budget -= static_cast<int32_t>(k);
        const uint32_t count_at_last = output_count + 8 * (k - 1);
        if (control_bytes % kProgressEvery == 0 && count_at_last >= mark)
          write_progress(count_at_last, entry.new_length, mark);
        out.claim(uint64_t{8} * k);
        out.put_old(old, size_t{8} * k);
        output_count += 8 * k;
        carry = 0;
        continue;
      }
    }

    int control = decode_byte(in.control, in.patch);
    if (control == kEndValue) return RebuildStatus::Damaged;
    ++control_bytes;
    --budget;
    if (control_bytes % kProgressEvery == 0 && output_count >= mark)
      write_progress(output_count, entry.new_length, mark);

    if (!out.claim(8)) return RebuildStatus::Damaged;
    uint8_t olds[8];
    old.read(olds, 8);
    const uint8_t* next_old = olds;
    for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
      unsigned old_byte = *next_old++;
      if (control & bit) {
        int delta = decode_byte(in.delta, in.scratch);
        if (delta == kEndValue) return RebuildStatus::Damaged;
        --budget;
        unsigned sum = old_byte + static_cast<unsigned>(delta) + carry;
        out.put(static_cast<uint8_t>(sum));
        carry = sum >> 8;
      } else {
        out.put(static_cast<uint8_t>(old_byte));
        carry = 0;
      }
    }
    output_count += 8;

    if (zero_bits.count[control] > threshold) continue;
    carry = 0;
    const std::optional<uint32_t> count = run_escape(in, old, out, budget);
    if (!count) return RebuildStatus::Damaged;
    output_count += *count;
  }
  return RebuildStatus::Done;
}

}  // namespace

RebuildStatus rebuild_entry(Stream& patch, Stream& old_image, Stream& work, const PatchEntry& entry,
                            const ZeroBitTable& zero_bits, DecoderSlots& slots, bool want_crc,
                            RebuildOutput& out) {
  set_buffer(work, kFileBuffer);
  seek_relative(patch, kEntrySize);

  HuffModel* control = huff_create(slots.control);
  if (control == nullptr) return RebuildStatus::NoMemory;
  set_byte_count(*control, entry.control_counter);
  huff_prime(*control);
  HuffModel* delta = huff_create(slots.delta);
  if (delta == nullptr) return RebuildStatus::NoMemory;
  set_byte_count(*delta, entry.delta_counter);
  reset_decoder(*control);
  reset_decoder(*delta);

  // A section too short to hold its own control stream has no delta stream
  // to copy; its size would wrap to some 4 GiB.
  if (entry.section_size < kEntrySize || entry.section_size - kEntrySize < entry.control_size)
    return RebuildStatus::Damaged;
  const uint64_t delta_size = entry.section_size - kEntrySize - entry.control_size;

  const uint64_t control_start = tell_stream(patch);
  seek_relative(patch, entry.control_size);
  out.delta_scratch = open_scratch_file();
  if (!out.delta_scratch) return RebuildStatus::NoScratch;
  Stream& scratch = *out.delta_scratch;
  set_buffer(scratch, kFileBuffer);
  if (!copy_delta_stream(patch, scratch, delta_size)) return RebuildStatus::NoScratch;
  rewind_stream(scratch);
  seek_stream(patch, control_start);

  Decoders in{*control, *delta, patch, scratch};
  OldImage old{old_image, entry.old_length};
  NewImage image(work, uint64_t{entry.new_length} + kMaxOverrun, want_crc, entry);
  RebuildStatus status = run_loop(in, old, image, entry, zero_bits);
  image.flush();
  if (want_crc) out.crc = finish_new_release_crc(image.crc);
  if (status == RebuildStatus::Done) write_err_text("100% done\r\n");
  return status;
}

}  // namespace brindlex
