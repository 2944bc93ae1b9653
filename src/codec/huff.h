// The stream codec: an adaptive Huffman code over byte symbols whose
// statistics cover the last 1024 symbols, and on top of it the byte layer
// (repeats of one byte or two alternating bytes, a byte counter, 16-bit
// words). The decoding side is what the applier links; the encoding side
// (encode.cpp) is linked only by the patch maker and the tests.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace brindlex {

constexpr int kEndValue = -1;            // the data or the byte limit ran out
constexpr int kWindowSize = 1024;        // symbols counted in the model
constexpr int kSymbolCount = 256;
constexpr int kSlotCount = 511;          // 256 leaves and 255 internal nodes
constexpr uint16_t kRootSlot = 510;
constexpr uint16_t kNoSlot = 0xFFFF;     // child0 of a leaf, parent of the root
constexpr uint16_t kRootWeight = 1280;   // 256 leaves of weight 1 + 1024 window bytes

struct HuffNode {
  uint16_t child0 = kNoSlot;  // slot reached with a 0 bit; kNoSlot marks a leaf
  uint16_t child1 = 0;        // slot reached with a 1 bit; in a leaf, its symbol
  uint16_t parent = kNoSlot;
  uint16_t weight = 0;        // leaf: 1 + occurrences in window; node: sum of children
};

struct HuffModel {
  uint8_t window[kWindowSize];
  uint16_t window_pos;        // the oldest symbol, where the next one is stored
  uint16_t root;              // always kRootSlot
  HuffNode nodes[kSlotCount];
  uint16_t leaf_slot[kSymbolCount];
  uint16_t bit_buffer;
  uint16_t bit_count;         // 0..16 valid bits in bit_buffer
  // byte layer
  uint32_t history;           // last four literals, newest in bits 0..7
  uint8_t pair_first;
  uint8_t pair_second;
  uint16_t repeat_count;      // decoder: repeat bytes still to hand out; encoder: repeat bytes
                              // of the open repeat so far (at most kMaxRepeat)
  uint8_t repeat_phase;       // 1: next repeat byte is pair_first, 2: pair_second, 0: none (encoder)
  uint32_t byte_count;        // decoder: bytes still allowed; encoder: bytes taken in
};

// Gives the model in slot its initial state, allocating it (zero-filled) when
// the slot is empty and reusing it otherwise. Returns nullptr only when the
// allocation failed (the caller reports "calloc" and ends the program).
HuffModel* huff_create(std::unique_ptr<HuffModel>& slot);
void huff_prime(HuffModel& m);
void huff_update(HuffModel& m, int symbol);

int read_bit(HuffModel& m, Stream& in);
int decode_symbol(HuffModel& m, Stream& in);
void clear_bits(HuffModel& m);

void write_bits(HuffModel& m, Stream& out, uint16_t value, int n);
void flush_bits(HuffModel& m, Stream& out);
void encode_symbol(HuffModel& m, Stream& out, int symbol);

// ---------------------------------------------------------------- byte layer

void set_byte_count(HuffModel& m, uint32_t count);
uint32_t get_byte_count(const HuffModel& m);
void reset_decoder(HuffModel& m);
void reset_encoder(HuffModel& m);

int decode_byte(HuffModel& m, Stream& in);     // 0..255 or kEndValue
// Low byte first; kEndValue when either byte is missing.
int decode_word(HuffModel& m, Stream& in);

// The encoder ends every repeat after this many bytes, so that a decoder's
// 16-bit count plus the phantom count symbols it may read out of the final
// zero padding (at most 15 of at most 255) can never wrap.
constexpr uint32_t kMaxRepeat = 242 * 255;

void encode_byte(HuffModel& m, Stream& out, uint8_t byte);
void encode_word(HuffModel& m, Stream& out, uint16_t value);
void encode_block(HuffModel& m, Stream& out, const uint8_t* data, size_t n);
void finish_encoder(HuffModel& m, Stream& out);

}  // namespace brindlex
