// The symbol layer: bit writing and reading, and symbols coded with the
// adaptive model in both directions.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec_helpers.h"

namespace brindlex::testing {
namespace {

TEST(SymbolCoding, KnownStreams) {
  struct Case { const char* name; bool primed; std::vector<int> symbols; Bytes stream; };
  // In the fresh model the three symbols come out as their own byte values. The zero after them is
  // padding, because the stream grows by 16-bit words and 24 bits have to fill 32.
  const Case cases[] = {
      {"fresh a b c", false, {0x61, 0x62, 0x63}, {0x61, 0x62, 0x63, 0x00}},
      {"primed a b c", true, {0x61, 0x62, 0x63}, {0xe6, 0x7c, 0xd3, 0x9a, 0x80, 0x00}},
      {"nothing", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_symbols(c.symbols, c.primed), c.stream);

    // Decoding needs a model in the same starting state. The model adapts as symbols pass, so one
    // already changed by encoding would read the codes wrongly.
    auto m = new_model(c.primed);
    reset_decoder(*m);
    StreamPtr in = open_memory(c.stream);
    for (int s : c.symbols) EXPECT_EQ(decode_symbol(*m, *in), s);
  }
}

TEST(BitWriter, PacksWordsHighByteFirst) {
  struct Piece { uint16_t value; int n; };
  struct Case { const char* name; std::vector<Piece> pieces; Bytes stream; };
  // In the split case seven ones and ten ones make 17 bits, so FF FF goes out and the last bit
  // leads a padded word, 80 00. In the final case 101 and fourteen ones follow a full word: the
  // first sixteen bits are BF FF, and again one bit is left over.
  const Case cases[] = {
      {"empty buffer flushes nothing", {}, {}},
      {"one bit becomes a padded word", {{1, 1}}, {0x80, 0x00}},
      {"exactly sixteen bits, nothing left to flush", {{0xABC, 12}, {0xD, 4}}, {0xAB, 0xCD}},
      {"a full word at once", {{0x1234, 16}}, {0x12, 0x34}},
      {"a piece split over two words", {{0x7F, 7}, {0x3FF, 10}}, {0xFF, 0xFF, 0x80, 0x00}},
      {"only the n low bits count", {{0xFFF0, 4}, {0xFF01, 4}}, {0x01, 0x00}},
      {"split piece after a full word", {{0xFFFF, 16}, {0x5, 3}, {0x3FFF, 14}}, {0xFF, 0xFF, 0xBF, 0xFF, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = new_model(false);
    reset_encoder(*m);
    StreamPtr out = open_memory();
    for (Piece p : c.pieces) write_bits(*m, *out, p.value, p.n);
    flush_bits(*m, *out);
    EXPECT_EQ(memory_contents(*out), c.stream);
    // Flushing has to leave the buffer empty even when it wrote nothing, or old bits would lead
    // the next stream.
    EXPECT_EQ(m->bit_count, 0);
    EXPECT_EQ(m->bit_buffer, 0);
  }
}

TEST(BitReader, TakesBitsFromTheTopAndEndsAtAWordBoundary) {
  auto m = new_model(false);
  reset_decoder(*m);
  const Bytes stream = {0xA5, 0x0F, 0x80};  // the odd last byte cannot make a word
  StreamPtr in = open_memory(stream);
  const int expected[16] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1};
  for (int bit : expected) EXPECT_EQ(read_bit(*m, *in), bit);
  EXPECT_EQ(read_bit(*m, *in), kEndValue);
  // The failed refill must not count any bits as buffered, or the next read would hand out part of
  // an incomplete word.
  EXPECT_EQ(m->bit_count, 0);
  EXPECT_EQ(stream_get(*in), -1);  // the lone byte was used up
  EXPECT_EQ(read_bit(*m, *in), kEndValue);
}

TEST(BitReader, ClearBitsDropsWhatIsBuffered) {
  auto m = new_model(false);
  reset_decoder(*m);
  StreamPtr in = open_memory(Bytes{0xFF, 0xFF, 0x00, 0x00});
  EXPECT_EQ(read_bit(*m, *in), 1);
  // Fifteen ones of the first word are still buffered here; if they stayed, the next read would
  // give 1.
  clear_bits(*m);
  EXPECT_EQ(read_bit(*m, *in), 0);  // the next word, not the rest of the first
}

TEST(SymbolDecoding, DataEndingInsideASymbolLeavesTheModelAlone) {
  // Primed, a symbol other than 0 takes at least five bits; a stream of the
  // single word 0x0000 decodes sixteen 0s (one bit each) and then nothing.
  auto m = new_model(true);
  reset_decoder(*m);
  StreamPtr in = open_memory(Bytes{0x00, 0x00});
  for (int i = 0; i < 16; ++i) ASSERT_EQ(decode_symbol(*m, *in), 0);
  // The copy is taken after the sixteen good symbols, since those may change the model. Only the
  // failing call lies between copy and comparison.
  HuffModel before = *m;
  EXPECT_EQ(decode_symbol(*m, *in), kEndValue);
  EXPECT_EQ(std::memcmp(before.nodes, m->nodes, sizeof m->nodes), 0);
  EXPECT_EQ(before.window_pos, m->window_pos);

  // A symbol cut off after its first bits: a 10-bit code whose word is missing.
  auto cut = new_model(true);
  reset_encoder(*cut);
  StreamPtr out = open_memory();
  for (int i = 0; i < 15; ++i) encode_symbol(*cut, *out, 0);
  encode_symbol(*cut, *out, 0x55);  // rare in the primed model: 10 or 11 bits
  flush_bits(*cut, *out);
  // Fifteen one-bit codes and one of 10 or 11 bits make 25 or 26 bits, hence two words. Cutting to
  // two bytes keeps the first bit of the last code, so the decoder is already inside the symbol
  // when the data runs out.
  Bytes truncated = memory_contents(*out);
  ASSERT_EQ(truncated.size(), 4u);
  truncated.resize(2);
  auto d = new_model(true);
  reset_decoder(*d);
  in = open_memory(truncated);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(decode_symbol(*d, *in), 0);
  before = *d;
  EXPECT_EQ(decode_symbol(*d, *in), kEndValue);
  EXPECT_EQ(std::memcmp(before.nodes, d->nodes, sizeof d->nodes), 0);
  EXPECT_EQ(before.window_pos, d->window_pos);
}

TEST(SymbolCoding, RandomSymbolsRoundTripAndBothModelsAgree) {
  for (bool primed : {false, true}) {
    for (int spread : {256, 40, 3}) {
      SCOPED_TRACE(std::to_string(spread) + (primed ? " primed" : ""));
      std::mt19937 random(static_cast<uint32_t>(spread));
      std::vector<int> symbols(20000);
      // The factor spreads the values over the byte range: 40 gives multiples of 6 up to 234, and
      // 3 gives 0, 85 and 170.
      for (int& s : symbols) s = static_cast<int>(random() % spread) * (256 / spread);

      auto enc = new_model(primed);
      reset_encoder(*enc);
      StreamPtr out = open_memory();
      for (int s : symbols) encode_symbol(*enc, *out, s);
      flush_bits(*enc, *out);
      const Bytes stream = memory_contents(*out);
      EXPECT_EQ(stream.size() % 2, 0u);

      auto dec = new_model(primed);
      reset_decoder(*dec);
      StreamPtr in = open_memory(stream);
      // Stops at the first wrong symbol: from there the two models drift apart and later
      // mismatches say nothing new.
      for (size_t i = 0; i < symbols.size(); ++i) ASSERT_EQ(decode_symbol(*dec, *in), symbols[i]) << i;
      EXPECT_EQ(std::memcmp(enc->nodes, dec->nodes, sizeof dec->nodes), 0);
      EXPECT_EQ(std::memcmp(enc->window, dec->window, sizeof dec->window), 0);
    }
  }
}

}  // namespace
}  // namespace brindlex::testing
