// The decoding side: the bit reader, symbol decoding and the byte layer
// (repeats, the byte counter, words). This is the applier's hot loop, so the
// symbol walk works on a local copy of the bit buffer and takes its bytes
// straight from the stream's inline fast path.

#include "codec/huff.h"

namespace brindlex {

namespace {

// The next symbol, or kEndValue when the data ran out inside it (the model is
// then left as it was; the bits already taken stay taken).
inline int next_symbol(HuffModel& m, Stream& in) {
  const HuffNode* const n = m.nodes;
  unsigned buffer = m.bit_buffer;
  unsigned count = m.bit_count;
  unsigned slot = kRootSlot;
  for (;;) {
    const HuffNode& node = n[slot];
    if (node.child0 == kNoSlot) break;
    if (count == 0) {
      // Bits come in 16-bit words, high byte first.
      int high = stream_get(in);
      int low = high < 0 ? kEndValue : stream_get(in);
      if (low < 0) {
        m.bit_count = 0;
        return kEndValue;
      }
      buffer = static_cast<unsigned>(high << 8 | low);
      count = 16;
    }
    slot = (buffer & 0x8000) ? node.child1 : node.child0;
    buffer <<= 1;
    --count;
  }
  m.bit_buffer = static_cast<uint16_t>(buffer);
  m.bit_count = static_cast<uint16_t>(count);
  int symbol = n[slot].child1;
  huff_update(m, symbol);
  return symbol;
}

}  // namespace

int read_bit(HuffModel& m, Stream& in) {
  if (m.bit_count == 0) {
    int high = stream_get(in);
    if (high < 0) return kEndValue;
    int low = stream_get(in);
    if (low < 0) return kEndValue;
    m.bit_buffer = static_cast<uint16_t>(high << 8 | low);
    m.bit_count = 16;
  }
  int bit = m.bit_buffer >> 15;
  m.bit_buffer = static_cast<uint16_t>(m.bit_buffer << 1);
  --m.bit_count;
  return bit;
}

int decode_symbol(HuffModel& m, Stream& in) { return next_symbol(m, in); }

void reset_decoder(HuffModel& m) {
  m.history = 0;
  m.repeat_count = 0;
  clear_bits(m);
}

int decode_byte(HuffModel& m, Stream& in) {
  if (m.byte_count == 0) return kEndValue;
  --m.byte_count;

  if (m.repeat_count != 0) {
    --m.repeat_count;
    if (m.repeat_phase == 1) {
      m.repeat_phase = 2;
      return m.pair_first;
    }
    m.repeat_phase = 1;
    return m.pair_second;
  }

  int c = next_symbol(m, in);
  if (c < 0) return kEndValue;
  m.history = m.history << 8 | static_cast<uint32_t>(c);
  if ((m.history >> 16) == (m.history & 0xFFFF)) {
    // The last four literals read a, b, a, b: a count of further a, b, ... follows.
    m.repeat_phase = 1;
    m.pair_first = static_cast<uint8_t>(m.history >> 8);
    m.pair_second = static_cast<uint8_t>(c);
    // When the data ends inside the count, the symbol that was cut off adds
    // nothing and the literal is still handed out.
    int part;
    do {
      part = next_symbol(m, in);
      if (part < 0) break;
      m.repeat_count = static_cast<uint16_t>(m.repeat_count + part);
    } while (part == 255);
  }
  return c;
}

int decode_word(HuffModel& m, Stream& in) {
  int low = decode_byte(m, in);
  int high = decode_byte(m, in);
  if (low < 0 || high < 0) return kEndValue;
  return low + 256 * high;
}

}  // namespace brindlex
