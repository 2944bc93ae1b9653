// The byte layer: repeats, the byte counter, words, the end of a stream, and
// round trips through encoder and decoder.

#include <gtest/gtest.h>

#include <random>

#include "codec_helpers.h"

namespace brindlex::testing {
namespace {

// Byte 0 is first, and an odd n also ends on it: n = 5 gives a b a b a. With first equal to second
// the result is a plain run of one byte, which the long-repeat patterns below use.
Bytes repeated(size_t n, uint8_t first, uint8_t second) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i % 2 ? second : first;
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In a braced argument {255} is a list holding the one symbol 255, not 255 elements, so single
// counts can be written inline between named vectors.
std::vector<int> symbols(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Pins exact streams from an unprimed model. Once the last four bytes read x y x y, the next
// symbol is a count of further bytes that continue the pattern, not a literal.
TEST(ByteLayer, KnownStreams) {
  struct Case { const char* name; Bytes input; Bytes stream; };
  // In xyxyxyz the first x and y go out as their initial 8-bit codes 0x78 and 0x79. By their
  // second turn they are the heaviest leaves and hold the two highest leaf slots, hence 0xff and
  // 0xfe. Then 0x02 counts the last x y and 0x7a is the literal z. A pattern that ends the input
  // gets no count, as abab shows, and an odd number of 8-bit codes is padded with 0x00.
  const Case cases[] = {
      {"a b a b", to_bytes("abab"), {0x61, 0x62, 0xff, 0xfe}},
      {"a b a b a", to_bytes("ababa"), {0x61, 0x62, 0xff, 0xfe, 0x01, 0x00}},
      {"a b a b a b a b", to_bytes("abababab"), {0x61, 0x62, 0xff, 0xfe, 0x04, 0x00}},
      {"x y x y x y z", to_bytes("xyxyxyz"), {0x78, 0x79, 0xff, 0xfe, 0x02, 0x7a}},
      {"a b a b a a", to_bytes("ababaa"), {0x61, 0x62, 0xff, 0xfe, 0x01, 0xff}},
      {"six bytes 0", Bytes(6, 0), {0x00, 0x05}},
      {"one byte 0", Bytes(1, 0), {0x00, 0x00}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t count = 0;
    EXPECT_EQ(encode_bytes(c.input, false, &count), c.stream);
    EXPECT_EQ(count, c.input.size());
    // The count has to come from the encoder, because padding looks like data: in the stream for
    // abababab the 0x00 after the count 0x04 would otherwise be decoded as one more symbol.
    EXPECT_EQ(decode_bytes(c.stream, count, false), c.input);
  }
}

TEST(ByteLayer, WordsAreTwoOrdinaryBytesLowFirst) {
  auto m = new_model(false);
  reset_encoder(*m);
  StreamPtr out = open_memory();
  encode_word(*m, *out, 0x1234);
  encode_word(*m, *out, 0xFF00);
  finish_encoder(*m, *out);
  const Bytes stream = memory_contents(*out);
  // The words give the bytes 0x34, 0x12, 0x00, 0xFF, yet the last is coded as 0x34. Coding 0x34
  // first made it the heaviest leaf, so it traded slots with 255, and 255 now has the code 0x34
  // had at the start.
  EXPECT_EQ(stream, (Bytes{0x34, 0x12, 0x00, 0x34}));
  EXPECT_EQ(get_byte_count(*m), 4u);

  // The counter or the data running out inside a word gives the end value.
  struct Case { uint32_t count; std::vector<int> words; };
  // A word needs two bytes. With a count of 3 the second word gets its low byte and then finds the
  // counter empty, so the half-read word is dropped and the end value returned. With 6 the counter
  // would allow a third word, but the four bytes of data are used up.
  const Case cases[] = {
      {4, {0x1234, 0xFF00, kEndValue}},
      {3, {0x1234, kEndValue, kEndValue}},
      {1, {kEndValue}},
      {0, {kEndValue}},
      {6, {0x1234, 0xFF00, kEndValue, kEndValue}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    auto d = new_model(false);
    set_byte_count(*d, c.count);
    reset_decoder(*d);
    StreamPtr in = open_memory(stream);
    for (int w : c.words) EXPECT_EQ(decode_word(*d, *in), w);
  }
}

// Where the count symbols go, and how a repeat is closed at kMaxRepeat.
TEST(ByteLayer, CountSymbols) {
  const uint8_t q = 'q', r = 'r', a = 'a', b = 'b';
  const std::vector<int> q4 = {q, q, q, q}, ab4 = {a, b, a, b};
  // Round brackets matter here: this is kMaxRepeat / 255 copies of the symbol 255. The expected
  // lists hold only if kMaxRepeat is an even multiple of 255, since a bare 0 closes the repeat and
  // the alternating pair resumes with a.
  const std::vector<int> full(kMaxRepeat / 255, 255);
  struct Case { const char* name; Bytes input; std::vector<int> coded; };
  // A count symbol of 255 means that another count symbol follows, so 255 more bytes before an r
  // need 255, 0, while 254 needs no closing 0. At the end of the input the 0 is left out, except
  // after a longest repeat. The byte after that is a literal, and as the last four bytes still
  // match, counting starts again at once: three bytes past the limit in the pair case become a,
  // then 2.
  const Case cases[] = {
      {"255 more, then another byte", concat({Bytes(4 + 255, q), {r}}), symbols({q4, {255, 0, r}})},
      {"254 more, then another byte", concat({Bytes(4 + 254, q), {r}}), symbols({q4, {254, r}})},
      {"255 more at the end", Bytes(4 + 255, q), symbols({q4, {255}})},
      {"a longest repeat at the end", Bytes(4 + kMaxRepeat, q), symbols({q4, full, {0}})},
      {"one byte past it", Bytes(4 + kMaxRepeat + 1, q), symbols({q4, full, {0, q}})},
      {"two bytes past it", Bytes(4 + kMaxRepeat + 2, q), symbols({q4, full, {0, q, 1}})},
      {"an alternating pair past it", concat({repeated(4 + kMaxRepeat + 3, a, b), {'z'}}),
       symbols({ab4, full, {0, a, 2, 'z'}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Priming changes the codes but not the choice of symbols, so one expected list serves both
    // models.
    for (bool primed : {false, true}) {
      uint32_t count = 0;
      const Bytes stream = encode_bytes(c.input, primed, &count);
      // encode_symbols bypasses the repeat logic, so equal streams prove which symbols the byte
      // layer chose without spelling out adaptive codes by hand.
      EXPECT_EQ(stream, encode_symbols(c.coded, primed));
      EXPECT_EQ(decode_bytes(stream, count, primed), c.input);
    }
  }
}

// Long repeats at the very end of a stream: the decoder may read phantom
// count symbols out of the final padding, and its 16-bit count must not wrap.
TEST(ByteLayer, LongRepeatsAtTheEndOfAStream) {
  // Some 3000 symbols replace the model's 1024-entry window more than twice, so the run after them
  // meets an adapted tree instead of the initial one.
  const Bytes prefix = random_bytes(3000, 11);
  // The lengths crowd the limits. A pattern takes 4 literals, so 4 + 255 * 257 leaves 65535 bytes
  // to count, the largest 16-bit value. Zeros from the start take only 1 literal, so there 65536
  // leaves the same 65535. The last length runs through two longest repeats and into a third.
  const size_t lengths[] = {65539, 300000, 4 + kMaxRepeat - 1, 4 + kMaxRepeat, 4 + kMaxRepeat + 255,
                            4 + 255 * 241, 4 + 255 * 257, 65536, 2 * kMaxRepeat + 4 + 255 * 200};
  struct Pattern { const char* name; bool with_prefix; uint8_t first, second; };
  const Pattern patterns[] = {
      {"zeros from the start", false, 0, 0},
      {"one byte after data", true, 0x41, 0x41},
      {"zeros after data", true, 0, 0},
      {"a pair after data", true, 0x12, 0xEF},
  };
  for (const Pattern& p : patterns) {
    for (size_t n : lengths) {
      for (bool primed : {false, true}) {
        SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(n) + (primed ? ", primed" : ""));
        const Bytes run = repeated(n, p.first, p.second);
        const Bytes data = p.with_prefix ? concat({prefix, run}) : run;
        // Each run is tried as the last thing in the stream and again with a different byte behind
        // it, because the closing of the count differs between the two.
        for (const Bytes& input : {data, concat({data, {0x5A}})}) {
          uint32_t count = 0;
          const Bytes stream = encode_bytes(input, primed, &count);
          ASSERT_EQ(count, input.size());
          auto m = new_model(primed);
          set_byte_count(*m, count);
          reset_decoder(*m);
          StreamPtr in = open_memory(stream);
          for (size_t i = 0; i < input.size(); ++i) {
            int c = decode_byte(*m, *in);
            ASSERT_EQ(c, input[i]) << "at " << i;
          }
          // The counter is at zero here, so the end value must come even if padding bits have
          // added to the pending repeat.
          EXPECT_EQ(decode_byte(*m, *in), kEndValue);
        }
      }
    }
  }
}

TEST(ByteLayer, DataEndingInsideACount) {
  // A literal 0 completes a pattern against the cleared history; in a fresh
  // model it is coded 00000000 and a following 255 as 11111111.
  struct Case { const char* name; Bytes stream; size_t zeros; };
  // The first 0x00 is the literal 0 and 0xFF a count of 255, so 1 + 255 = 256 zeros come out
  // before the missing next count symbol ends the data. A lone byte does not make up a 16-bit word
  // and yields nothing, whether it follows a full word or stands alone.
  const Case cases[] = {
      {"after one 255, at a word boundary", {0x00, 0xFF}, 256},
      {"after one 255 and a lone byte", {0x00, 0xFF, 0xFF}, 256},
      {"inside the literal's word", {0x00}, 0},
      {"no data", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter of 100000 is far above 256, so it is the data that ends each decode.
    EXPECT_EQ(decode_bytes(c.stream, 100000, false), Bytes(c.zeros, 0));
  }
}

TEST(ByteLayer, ReadingPastTheEndKeepsGivingTheEndValue) {
  for (bool primed : {false, true}) {
    const Bytes data = concat({random_bytes(500, 3), Bytes(700, 9), to_bytes("xyxyxy")});
    uint32_t count = 0;
    const Bytes stream = encode_bytes(data, primed, &count);
    auto m = new_model(primed);
    // A counter this large cannot run out within the test, which leaves the end of the data as the
    // only source of the end value.
    set_byte_count(*m, 1u << 30);
    reset_decoder(*m);
    StreamPtr in = open_memory(stream);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(decode_byte(*m, *in), data[i]);
    // The padding may still yield a few bytes; once the end value comes, it stays.
    int c = 0;
    // Counts bytes decoded from padding. The bound turns a decoder that does not stop into a
    // failure instead of a hang.
    int extra = 0;
    while ((c = decode_byte(*m, *in)) != kEndValue) ASSERT_LT(++extra, 4000);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(decode_byte(*m, *in), kEndValue);
    EXPECT_EQ(tell_stream(*in), stream.size());
  }
}

TEST(ByteLayer, ExhaustedCounterHoldsBackPendingRepeats) {
  auto m = new_model(false);
  set_byte_count(*m, 3);
  reset_decoder(*m);
  StreamPtr in = open_memory(Bytes{0x00, 0x05});  // six bytes 0
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decode_byte(*m, *in), 0);
  EXPECT_EQ(decode_byte(*m, *in), kEndValue);
  // The stream is a literal 0 and a count of 5. Three bytes handed out use the literal and two of
  // the count, so 5 - 2 = 3 stay pending, and the refused fourth call must not touch them.
  EXPECT_EQ(m->repeat_count, 3);
  // Refilling the counter without a reset lets the pending 3 come out. Two of the 5 are then still
  // allowed, so the next end value is due to the data.
  set_byte_count(*m, 5);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decode_byte(*m, *in), 0);
  EXPECT_EQ(decode_byte(*m, *in), kEndValue);  // the data is used up
}

// Inputs of different make-up, for the round trips.
Bytes mixed_input(uint32_t seed, size_t segments) {
  std::mt19937 random(seed);
  Bytes out;
  for (size_t k = 0; k < segments; ++k) {
    // About one segment in four may reach 69999 bytes and the others stay below 600. A length of 0
    // is possible and adds nothing.
    size_t n = random() % 4 == 0 ? random() % 70000 : random() % 600;
    uint8_t a = static_cast<uint8_t>(random()), b = static_cast<uint8_t>(random());
    switch (random() % 5) {
      // Adding k gives each random segment of one input its own seed, so they do not repeat one
      // another.
      case 0: out = concat({out, random_bytes(n, seed + static_cast<uint32_t>(k))}); break;
      case 1: out = concat({out, Bytes(n, a)}); break;
      case 2: out = concat({out, repeated(n, a, b)}); break;
      case 3: out = concat({out, Bytes(n, 0)}); break;
      default:  // control-like: mostly 0, now and then one or two set bits
        for (size_t i = 0; i < n; ++i)
          out.push_back(random() % 8 ? 0 : static_cast<uint8_t>((random() % 2 ? 1u : 3u) << random() % 7));
    }
  }
  return out;
}

TEST(ByteLayer, RoundTrips) {
  struct Case { const char* name; Bytes input; };
  // The two halves join without a break: 1001 bytes starting with 3 end on 3, and the second part
  // starts with 4, so they form one alternating run of 2000 bytes.
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {0x7F}},
      {"random", random_bytes(200000, 1)},
      {"a long run", Bytes(200000, 0xAA)},
      {"alternating pairs", repeated(150001, 0x00, 0xFF)},
      {"a pair of equal halves", concat({repeated(1001, 3, 4), repeated(999, 4, 3)})},
  };
  for (uint32_t seed = 1; seed <= 6; ++seed) cases.push_back({"mixed", mixed_input(seed, 40)});
  for (const Case& c : cases) {
    for (bool primed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (primed ? ", primed" : ""));
      uint32_t count = 0;
      const Bytes stream = encode_bytes(c.input, primed, &count);
      EXPECT_EQ(count, c.input.size());
      // The encoder writes 16-bit words, so even a single byte of input gives a stream of even
      // length.
      EXPECT_EQ(stream.size() % 2, 0u);
      EXPECT_EQ(decode_bytes(stream, count, primed), c.input);
    }
  }
}

TEST(ByteLayer, ReinitialisedModelsWorkLikeNewOnes) {
  const Bytes first = mixed_input(21, 20), second = mixed_input(22, 20);
  for (bool primed : {false, true}) {
    SCOPED_TRACE(primed ? "primed" : "plain");
    // The slots outlive the inner loops, so the second huff_create in each finds a block that has
    // already been used.
    std::unique_ptr<HuffModel> enc_slot, dec_slot;
    Bytes stream;
    for (const Bytes* input : {&first, &second}) {
      HuffModel* enc = huff_create(enc_slot);
      if (primed) huff_prime(*enc);
      reset_encoder(*enc);
      StreamPtr out = open_memory();
      encode_block(*enc, *out, input->data(), input->size());
      // Leave the encoder in the middle of a repeat with bits pending.
      encode_block(*enc, *out, Bytes(9, 1).data(), 9);
      stream = memory_contents(*out);
    }
    uint32_t count = 0;
    Bytes fresh = encode_bytes(concat({second, Bytes(9, 1)}), primed, &count);
    // The second stream, unfinished, is a prefix of the finished fresh one.
    ASSERT_LE(stream.size(), fresh.size());
    // This also shows that passing the data in two encode_block calls gives the same stream as one
    // call, with the repeat carried across.
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), fresh.begin()));

    const Bytes first_stream = encode_bytes(first, primed);
    for (int round = 0; round < 2; ++round) {
      const Bytes& s = round == 0 ? first_stream : fresh;
      // One branch is a named object and the other a temporary, so the conditional makes a new
      // Bytes in both rounds. Binding it to the reference keeps it alive to the end of the loop
      // body.
      const Bytes& expected = round == 0 ? first : concat({second, Bytes(9, 1)});
      HuffModel* dec = huff_create(dec_slot);
      if (primed) huff_prime(*dec);
      set_byte_count(*dec, static_cast<uint32_t>(expected.size()));
      reset_decoder(*dec);
      StreamPtr in = open_memory(s);
      // Stop the first round early, mid-stream, so state is left behind.
      size_t n = round == 0 ? expected.size() / 2 : expected.size();
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(decode_byte(*dec, *in), expected[i]) << round << " " << i;
    }
  }
}

}  // namespace
}  // namespace brindlex::testing
