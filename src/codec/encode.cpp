// The encoding side, the exact mirror of decode.cpp: the bit writer, symbol
// coding and the byte layer. Only the patch maker and the tests link it.
//
// While a repeat is open, repeat_count holds all repeat bytes taken in since
// the literal that opened it. A count symbol 255 is written each time it
// reaches a multiple of 255, and the repeat is closed at kMaxRepeat, so the
// count still owed is always repeat_count % 255.

#include "codec/huff.h"

namespace brindlex {

namespace {

inline void put_word(Stream& out, unsigned word) {
  stream_put(out, static_cast<uint8_t>(word >> 8));
  stream_put(out, static_cast<uint8_t>(word));
}

inline void put_bits(HuffModel& m, Stream& out, unsigned value, unsigned n) {
  value &= (1u << n) - 1;
  const unsigned count = m.bit_count;
  if (count + n < 16) {
    m.bit_buffer = static_cast<uint16_t>(m.bit_buffer << n | value);
    m.bit_count = static_cast<uint16_t>(count + n);
    return;
  }
  const unsigned room = 16 - count;
  const unsigned rest = n - room;
  put_word(out, (static_cast<unsigned>(m.bit_buffer) << room | value >> rest) & 0xFFFF);
  m.bit_buffer = static_cast<uint16_t>(value & ((1u << rest) - 1));
  m.bit_count = static_cast<uint16_t>(rest);
}

inline void put_symbol(HuffModel& m, Stream& out, unsigned symbol) {
  // Collected from the leaf upwards, so the bit next to the root ends up
  // highest and is written first. A child1 is always the odd slot of its pair.
  const HuffNode* const n = m.nodes;
  unsigned code = 0;
  unsigned length = 0;
  for (unsigned slot = m.leaf_slot[symbol]; slot != kRootSlot; slot = n[slot].parent) {
    code |= (slot & 1u) << length;
    ++length;
  }
  put_bits(m, out, code, length);
  huff_update(m, static_cast<int>(symbol));
}

inline void put_literal(HuffModel& m, Stream& out, uint8_t c) {
  put_symbol(m, out, c);
  m.history = m.history << 8 | c;
  if ((m.history >> 16) == (m.history & 0xFFFF)) {
    m.repeat_phase = 1;
    m.pair_first = static_cast<uint8_t>(m.history >> 8);
    m.pair_second = c;
    m.repeat_count = 0;
  }
}

inline void put_byte(HuffModel& m, Stream& out, uint8_t c) {
  ++m.byte_count;
  if (m.repeat_phase != 0) {
    const uint8_t expected = m.repeat_phase == 1 ? m.pair_first : m.pair_second;
    if (c == expected) {
      ++m.repeat_count;
      m.repeat_phase ^= 3;
      if (m.repeat_count % 255 == 0) {
        put_symbol(m, out, 255);
        if (m.repeat_count == kMaxRepeat) {
          // End the count here; the next byte starts over as a literal.
          put_symbol(m, out, 0);
          m.repeat_phase = 0;
        }
      }
      return;
    }
    put_symbol(m, out, m.repeat_count % 255);
    m.repeat_phase = 0;
  }
  put_literal(m, out, c);
}

}  // namespace

void write_bits(HuffModel& m, Stream& out, uint16_t value, int n) {
  put_bits(m, out, value, static_cast<unsigned>(n));
}

void flush_bits(HuffModel& m, Stream& out) {
  if (m.bit_count != 0) put_word(out, (static_cast<unsigned>(m.bit_buffer) << (16 - m.bit_count)) & 0xFFFF);
  clear_bits(m);
}

void encode_symbol(HuffModel& m, Stream& out, int symbol) {
  put_symbol(m, out, static_cast<unsigned>(symbol) & 0xFF);
}

void reset_encoder(HuffModel& m) {
  m.history = 0;
  m.repeat_count = 0;
  m.repeat_phase = 0;
  clear_bits(m);
}

void encode_byte(HuffModel& m, Stream& out, uint8_t byte) { put_byte(m, out, byte); }

void encode_word(HuffModel& m, Stream& out, uint16_t value) {
  put_byte(m, out, static_cast<uint8_t>(value));
  put_byte(m, out, static_cast<uint8_t>(value >> 8));
}

void encode_block(HuffModel& m, Stream& out, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) put_byte(m, out, data[i]);
}

void finish_encoder(HuffModel& m, Stream& out) {
  // A pending count of 0 is not written: nothing follows the last byte, and
  // the decoder meets the end of the data where the count would be.
  if (m.repeat_phase != 0 && m.repeat_count % 255 != 0) put_symbol(m, out, m.repeat_count % 255);
  flush_bits(m, out);
}

}  // namespace brindlex
