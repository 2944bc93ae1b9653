/*
 * Rebuilds a file from an entry's control and delta streams and the old image. The eight bits of a
 * control byte say, high bit first, whether an old byte is copied or has a delta byte added; a
 * control byte with few enough zero bits is followed by an escape word that can skip old bytes and
 * insert literal ones. Every decoded byte of either stream uses up one shared budget, which ends
 * the loop. The final progress text and the CRC come only after that.
 */
#include "plain_rebuild.h"

#include <memory>

#include "codec/huff.h"
#include "platform/platform.h"

namespace brindlex::model {
namespace {

constexpr uint32_t kRecordSize = 68;
// The largest count that the 14 low bits of an escape word can give, 0x3FFF.
constexpr uint32_t kLongestEscape = 16383;
constexpr uint32_t kStampBytes = 43;

// The bitwise definition of zlib's CRC-32.
uint32_t bitwise_crc(const Bytes& data) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : data) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320 : c >> 1;
  }
  return ~c;
}

int zero_bits(uint8_t c) {
  int n = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (!(c & (1 << bit))) ++n;
  return n;
}

struct Machine {
  const PatchEntry& entry;
  const Bytes& old;
  std::unique_ptr<HuffModel> control_slot, delta_slot;
  HuffModel* control = nullptr;
  HuffModel* delta = nullptr;
  StreamPtr control_in, delta_in;
  uint64_t old_pos = 0;
  PlainResult result;

  // The position moves on even past the end, where each read gives 255, so later skips and reads
  // still count from the right place.
  int old_byte() {
    const uint64_t p = old_pos++;
    return p < entry.old_length && p < old.size() ? old[p] : 255;
  }
  // False once the output would pass what any well-formed entry writes.
  bool write(uint8_t b) {
    // The last control byte may write up to seven positions too many, and its escape a full run
    // more. With new_length 100, 16490 bytes are taken and the next is refused.
    if (result.written.size() >= uint64_t{entry.new_length} + 7 + kLongestEscape) return false;
    result.written.push_back(b);
    return true;
  }
};

}  // namespace

uint32_t plain_new_release_crc(const Bytes& written, const PatchEntry& entry) {
  Bytes file = written;
  // Cuts off what was written past new_length, or fills up with zeros.
  file.resize(entry.new_length, 0);
  if (entry.flags & 0x0008) {
    // The offset is stored complemented: 0xFFFFFF9B means 100. One at or past the end removes
    // nothing, and a stamp cut short by the end loses just the bytes there are.
    const uint64_t at = static_cast<uint32_t>(~entry.new_stamp_offset);
    if (at < file.size()) {
      const uint64_t end = std::min<uint64_t>(at + kStampBytes, file.size());
      file.erase(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  return bitwise_crc(file);
}

PlainResult plain_rebuild(const Bytes& section, const PatchEntry& entry, const Bytes& old) {
  Machine m{entry, old, {}, {}, nullptr, nullptr, nullptr, nullptr, 0, {}};
  PlainResult& r = m.result;
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (entry.section_size < kRecordSize || entry.section_size - kRecordSize < entry.control_size) {
    r.damaged = true;
    return r;
  }
  // The control stream from the record's end to the end of what there is;
  // the delta stream only within the section.
  const auto from = [&](uint64_t begin, uint64_t end) {
    begin = std::min<uint64_t>(begin, section.size());
    end = std::min<uint64_t>(end, section.size());
    // Where begin lies past end the range is empty, not reversed.
    return Bytes(section.begin() + static_cast<std::ptrdiff_t>(begin),
                 section.begin() + static_cast<std::ptrdiff_t>(std::max(begin, end)));
  };
  m.control_in = open_memory(from(kRecordSize, section.size()));
  m.delta_in = open_memory(from(uint64_t{kRecordSize} + entry.control_size, entry.section_size));
  m.control = huff_create(m.control_slot);
  set_byte_count(*m.control, entry.control_counter);
  huff_prime(*m.control);
  m.delta = huff_create(m.delta_slot);
  set_byte_count(*m.delta, entry.delta_counter);
  reset_decoder(*m.control);
  reset_decoder(*m.delta);

  // A decode_count below 68 turns negative here, 60 giving -8, so the loop never runs and the
  // entry is done with nothing written.
  int32_t budget = static_cast<int32_t>(entry.decode_count - kRecordSize);
  uint64_t control_count = 0;
  uint32_t output_count = 0;
  uint64_t mark = 0;
  unsigned carry = 0;
  const int threshold = static_cast<int16_t>(entry.escape_threshold);
  const auto damaged = [&] {
    r.damaged = true;
    return r;
  };
  const auto delta_byte = [&]() -> int {
    const int d = decode_byte(*m.delta, *m.delta_in);
    // The budget may fall below zero inside a control byte's work; it is tested only between
    // control bytes.
    if (d >= 0) --budget;
    return d;
  };
  const auto delta_word = [&]() -> int {
    const int lo = delta_byte();
    if (lo < 0) return -1;
    const int hi = delta_byte();
    if (hi < 0) return -1;
    return lo | hi << 8;
  };

  while (budget > 0) {
    const int c = decode_byte(*m.control, *m.control_in);
    if (c < 0) return damaged();
    ++control_count;
    --budget;
    // With new_length 10000 and 248 bytes counted, this prints 2% and sets the mark to 300, so the
    // same percentage isn't printed twice.
    if (control_count % 32 == 0 && output_count >= mark) {
      const uint64_t p = entry.new_length == 0 ? 0 : uint64_t{output_count} * 100 / entry.new_length;
      r.progress += std::to_string(p) + "% done\r";
      mark = (p + 1) * entry.new_length / 100;
    }
    for (int bit = 7; bit >= 0; --bit) {
      const int o = m.old_byte();
      if (c & (1 << bit)) {
        const int d = delta_byte();
        if (d < 0) return damaged();
        // 200 + 100 writes 44 and carries 1 into the next position, even across control bytes; a
        // copied byte or an escape clears the carry.
        const unsigned s = static_cast<unsigned>(o + d) + carry;
        if (!m.write(static_cast<uint8_t>(s % 256))) return damaged();
        carry = s > 255 ? 1 : 0;
      } else {
        if (!m.write(static_cast<uint8_t>(o))) return damaged();
        carry = 0;
      }
    }
    output_count += 8;
    // With a threshold of 4, 0xF0 has four zero bits and takes an escape, while 0x70 has five and
    // takes none.
    if (zero_bits(static_cast<uint8_t>(c)) > threshold) continue;

    carry = 0;
    const int word = delta_word();
    if (word < 0) return damaged();
    uint32_t n = static_cast<uint32_t>(word) & 0x3FFF;
    uint32_t inserted = 0;
    // The top two bits choose the case. 0x4005 then 0x0003 skips five old bytes and inserts three;
    // 0xC005 skips five and inserts five.
    switch (word & 0xC000) {
      case 0x0000:  // nothing, but n still counts
        break;
      case 0x4000: {  // skip n, then a second word gives m literal bytes
        m.old_pos += n;
        const int second = delta_word();
        if (second < 0) return damaged();
        n = static_cast<uint32_t>(second) & 0x3FFF;
        inserted = n;
        break;
      }
      case 0x8000:  // n literal bytes
        inserted = n;
        break;
      default:  // skip n, then n literal bytes
        m.old_pos += n;
        inserted = n;
        break;
    }
    for (uint32_t i = 0; i < inserted; ++i) {
      const int b = delta_byte();
      if (b < 0 || !m.write(static_cast<uint8_t>(b))) return damaged();
    }
    // For the first case n is added though no byte was written, so this count, used for progress
    // alone, can run ahead of the output.
    output_count += n;
  }
  r.progress += "100% done\r\n";
  r.crc = plain_new_release_crc(r.written, entry);
  return r;
}

}  // namespace brindlex::model
