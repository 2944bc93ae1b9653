/*
 * Feeds hand-made control and delta streams to the rebuild and checks its status, work file and
 * console text. encode_section turns plain bytes into a section with an exact budget, unless its
 * fourth argument sets another one as 68 plus the units wanted. A record passed apart from the
 * section lets a test falsify a counter or a length while the streams stay intact. Correct streams
 * and progress lines come first, then a comparison with a plain reference decoder, damaged input,
 * and finally the CRC, the scratch file and files on disk.
 */
#include "apply/rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "apply_support.h"
#include "platform/platform.h"
#include "verify/crc32.h"

namespace brindlex::testing {
namespace {

constexpr uint32_t kWholeImage = UINT32_MAX;

// Values wrap at 256: counting(0xFE, 4) is FE FF 00 01.
Bytes counting(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}
Bytes filled(uint8_t value, size_t n) { return Bytes(n, value); }

PatchEntry entry_for(uint32_t old_length, uint32_t new_length, int16_t threshold) {
  PatchEntry e;
  e.old_length = old_length;
  e.new_length = new_length;
  // The field is unsigned: -1 is held as 0xFFFF and INT16_MIN as 0x8000. Taken as signed again,
  // both lie below the smallest zero-bit count, 0.
  e.escape_threshold = static_cast<uint16_t>(threshold);
  return e;
}

// ---------------------------------------------------------------- well-formed streams

struct Case {
  const char* name;
  Bytes old;
  uint32_t old_length;  // kWholeImage: old.size()
  int16_t threshold;
  Bytes control;
  Bytes delta;
  Bytes expected;       // the whole work file
};

// Skips and inserts nothing but still takes two delta bytes. It has to stand wherever the
// threshold calls for an escape and no edit is wanted, after the last control byte too.
const Bytes kNoOp = word(ESC_REPLACE | 0);

// A control byte covers eight output bytes, highest bit first. A clear bit copies the old byte; a
// set bit adds a delta byte and the carry from the set bit right before it. With control 0xC0, old
// FF 12 and delta 01 00, FF + 01 gives 00 with carry 1, and 12 + 00 + 1 gives 13. With 0xA0 and
// old FF 40 12 the clear bit in the middle drops the carry, so 12 stays 12.
std::vector<Case> cases() {
  // In the case where ESC_DELETE_INSERT skips 3 and inserts 2, the first group copies 00 to 07,
  // the escape passes over 08 to 0A and writes AA BB, and the second group copies 0B to 0F and
  // reads 255 three times: 18 bytes. This escape takes two words, the second holding the insert
  // count; ESC_INSERT and ESC_REPLACE take one. An escape also clears the carry, even with zero
  // counts.
  return {
      {"zero control byte copies eight old bytes", counting(0x11, 8), kWholeImage, -1, {0x00}, {},
       counting(0x11, 8)},
      {"carry chains across set bits", concat({{0xFF, 0x12}, counting(0x30, 6)}), kWholeImage, -1,
       {0xC0}, {0x01, 0x00}, concat({{0x00, 0x13}, counting(0x30, 6)})},
      {"carry chains across control bytes", concat({filled(0, 7), {0xFF, 0x12}, filled(0, 7)}),
       kWholeImage, -1, {0x01, 0x80}, {0x01, 0x00}, concat({filled(0, 7), {0x00, 0x13}, filled(0, 7)})},
      {"a clear bit breaks the chain", concat({{0xFF, 0x40, 0x12}, filled(0, 5)}), kWholeImage, -1,
       {0xA0}, {0x01, 0x00}, concat({{0x00, 0x40, 0x12}, filled(0, 5)})},
      {"an escape breaks the chain", concat({counting(0x10, 7), {0xFF, 0x12}, filled(0, 7)}),
       kWholeImage, 0, {0xFF, 0x80}, concat({filled(0, 7), {0x01}, kNoOp, {0x00}}),
       concat({counting(0x10, 7), {0x00, 0x12}, filled(0, 7)})},
      {"positions past the old end read 255", {0x41, 0x42, 0x43}, kWholeImage, -1, {0x00, 0xC0},
       {0x01, 0x00}, concat({{0x41, 0x42, 0x43}, filled(0xFF, 5), {0x00, 0x00}, filled(0xFF, 6)})},
      {"old bytes behind old_length read 255", counting(1, 12), 4, -1, {0x00},
       {}, concat({counting(1, 4), filled(0xFF, 4)})},
      {"an old file shorter than old_length reads 255", counting(1, 3), 8, -1, {0x00}, {},
       concat({counting(1, 3), filled(0xFF, 5)})},
      {"threshold 8 puts an escape after every control byte", counting(0, 16), kWholeImage, 8,
       {0x00, 0x00}, concat({kNoOp, kNoOp}), counting(0, 16)},
      {"threshold 7 puts one after a single set bit", counting(0, 16), kWholeImage, 7, {0x01, 0x00},
       concat({{0x05}, kNoOp}), concat({counting(0, 7), {0x0C}, counting(8, 8)})},
      {"threshold -1 puts none after 0xFF", filled(0, 8), kWholeImage, -1, {0xFF}, filled(1, 8),
       filled(1, 8)},
      {"threshold 0x8000 puts none after 0xFF", filled(0, 8), kWholeImage, INT16_MIN, {0xFF},
       filled(1, 8), filled(1, 8)},
      {"ESC_DELETE_INSERT and ESC_REPLACE with zero counts change nothing", counting(0, 24),
       kWholeImage, 8, {0x00, 0x00, 0x00},
       concat({word(ESC_DELETE_INSERT | 0), word(ESC_INSERT | 0), kNoOp, word(ESC_NOP | 0)}),
       counting(0, 24)},
      {"ESC_DELETE_INSERT skips n and inserts m", counting(0, 16), kWholeImage, 8, {0x00, 0x00},
       concat({word(ESC_DELETE_INSERT | 3), word(ESC_INSERT | 2), {0xAA, 0xBB}, kNoOp}),
       concat({counting(0, 8), {0xAA, 0xBB}, counting(11, 5), filled(0xFF, 3)})},
      {"the second word's top bits are ignored", counting(0, 16), kWholeImage, 8, {0x00, 0x00},
       concat({word(ESC_DELETE_INSERT | 0), word(0xC001), {0xAA}, kNoOp}),
       concat({counting(0, 8), {0xAA}, counting(8, 8)})},
      {"ESC_INSERT inserts n", counting(0, 16), kWholeImage, 8, {0x00, 0x00},
       concat({word(ESC_INSERT | 2), {0xAA, 0xBB}, kNoOp}),
       concat({counting(0, 8), {0xAA, 0xBB}, counting(8, 8)})},
      {"ESC_REPLACE skips n and inserts n", counting(0, 16), kWholeImage, 8, {0x00, 0x00},
       concat({word(ESC_REPLACE | 2), {0xAA, 0xBB}, kNoOp}),
       concat({counting(0, 8), {0xAA, 0xBB}, counting(10, 6), filled(0xFF, 2)})},
      {"ESC_NOP writes nothing", counting(0, 16), kWholeImage, 8, {0x00, 0x00},
       concat({word(ESC_NOP | 5), kNoOp}), counting(0, 16)},
      {"inserted bytes do not take part in the carry", concat({filled(0, 7), {0xFF}, filled(0, 8)}),
       kWholeImage, 7, {0x01, 0x80}, concat({{0x01}, word(ESC_INSERT | 1), {0x50}, {0x02}, kNoOp}),
       concat({filled(0, 7), {0x00, 0x50, 0x02}, filled(0, 7)})},
      {"a skip past old_length leaves only bytes 255", counting(0, 40), 16, 8, {0x00, 0x00},
       concat({word(ESC_DELETE_INSERT | 100), word(ESC_INSERT | 0), kNoOp}),
       concat({counting(0, 8), filled(0xFF, 8)})},
      {"a skip inside old_length ignores what lies behind it", counting(0, 20), 12, 8, {0x00, 0x00},
       concat({word(ESC_DELETE_INSERT | 2), word(ESC_INSERT | 0), kNoOp}),
       concat({counting(0, 8), {0x0A, 0x0B}, filled(0xFF, 6)})},
  };
}

TEST(RebuildTest, WellFormedStreams) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    uint32_t old_length = c.old_length == kWholeImage ? static_cast<uint32_t>(c.old.size()) : c.old_length;
    uint32_t new_length = static_cast<uint32_t>(c.expected.size());
    Bytes section = encode_section(c.control, c.delta, entry_for(old_length, new_length, c.threshold));
    Rebuilt r = rebuild(section, c.old);
    EXPECT_EQ(r.status, RebuildStatus::Done);
    EXPECT_EQ(r.work, c.expected);
    // No case has 32 control bytes, so no percentage comes before the closing line.
    EXPECT_EQ(r.console, "100% done\r\n");
  }
}

TEST(RebuildTest, BudgetZeroDecodesAndWritesNothing) {
  // Streams that would write plenty if they were read.
  Bytes section = encode_section(filled(0xFF, 40), filled(7, 400), entry_for(8, 64, 8), 68);
  // The last argument above is 68 more than the budget, so the budget is 0; the closing line is
  // printed all the same.
  Rebuilt r = rebuild(section, counting(0, 8));
  EXPECT_EQ(r.status, RebuildStatus::Done);
  EXPECT_TRUE(r.work.empty());
  EXPECT_EQ(r.console, "100% done\r\n");
}

TEST(RebuildTest, ZeroBitTable) {
  // The table holds the number of zero bits, which is compared with the threshold: 0x0F has four,
  // so an escape follows it from threshold 4 upwards.
  ZeroBitTable t = make_zero_bit_table();
  EXPECT_EQ(t.count[0x00], 8);
  EXPECT_EQ(t.count[0xFF], 0);
  EXPECT_EQ(t.count[0x80], 7);
  EXPECT_EQ(t.count[0x0F], 4);
  EXPECT_EQ(t.count[0xFE], 1);
}

// ---------------------------------------------------------------- progress

std::string zero_controls_progress(uint32_t new_length, size_t control_bytes) {
  // With an empty old image a zero control byte writes eight bytes of 255, and threshold -1 keeps
  // escapes out, so the output grows by exactly eight per control byte.
  Bytes section = encode_section(filled(0, control_bytes), {}, entry_for(0, new_length, -1));
  Rebuilt r = rebuild(section, {});
  EXPECT_EQ(r.status, RebuildStatus::Done);
  return r.console;
}

TEST(RebuildTest, ProgressLinesOfSmallEntries) {
  // A check falls on every 32nd control byte and sees the output before it. With new_length 1000
  // the first sees 31 * 8 = 248, prints 24 and sets the next mark to 25 * 1000 / 100 = 250; the
  // next two see 504 and 760. The 125 control bytes end before a fourth check.
  struct {
    const char* name;
    uint32_t new_length;
    size_t control_bytes;
    std::string expected;
  } progress_cases[] = {
      {"fewer than 32 control bytes", 248, 31, "100% done\r\n"},
      {"first line at the 32nd control byte", 1000, 125,
       "24% done\r50% done\r76% done\r100% done\r\n"},
      {"new_length 0 writes 0 at every check", 0, 64, "0% done\r0% done\r100% done\r\n"},
  };
  for (const auto& c : progress_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zero_controls_progress(c.new_length, c.control_bytes), c.expected);
  }
}

TEST(RebuildTest, ProgressRepeatsAPercentageWhenTheMarkRoundsDown) {
  // At the check with output 25592 the mark 99 * 25851 / 100 = 25592.49 has
  // been rounded down to the output count, which is still below 99 percent.
  std::string console = zero_controls_progress(25851, (25851 + 7) / 8);
  // The check before, at output 25336, printed 98 and set that mark; 25592 gives 98 again, and the
  // last check, at 25848, gives 99.
  EXPECT_NE(console.find("\r97% done\r98% done\r98% done\r99% done\r100% done\r\n"),
            std::string::npos);
}

TEST(RebuildTest, ProgressPastFortyThreeMegabytesStaysRight) {
  // ESC_NOP counts raise the output count without writing: 3200 control bytes
  // bring it past 52 million, where output * 100 no longer fits 32 bits.
  const size_t n = 3200;
  Bytes delta;
  for (size_t i = 0; i < n; ++i) delta = concat({delta, word(ESC_NOP | kMaxEscapeCount)});
  Bytes section = encode_section(filled(0, n), delta, entry_for(0, 100'000'000, 8));
  Rebuilt r = rebuild(section, {});
  EXPECT_EQ(r.status, RebuildStatus::Done);
  // The check at the 3200th control byte sees 3199 * 16391 = 52,434,809.
  EXPECT_NE(r.console.find("\r52% done\r100% done\r\n"), std::string::npos);
  // A product wrapped at 32 bits would make a later percentage smaller than an earlier one, so
  // values may repeat but not fall.
  uint32_t last = 0;
  for (size_t pos = 0; pos < r.console.size();) {
    size_t end = r.console.find('%', pos);
    if (end == std::string::npos) break;
    uint32_t p = static_cast<uint32_t>(std::stoul(r.console.substr(pos, end - pos)));
    EXPECT_GE(p, last);
    last = p;
    // After the closing line pos stands on its '\n', where no '%' follows and the break above ends
    // the loop.
    pos = r.console.find('\r', end) + 1;
  }
}

// ---------------------------------------------------------------- runs of control byte 0

// What the rebuild gives one control byte at a time when no control byte
// calls for an escape (threshold -1): the work file, the progress lines and
// the status, from the decoded control and delta bytes, the budget (control
// and delta bytes together) and the number of control bytes the decoder may
// hand out.
struct ByteAtATime {
  RebuildStatus status = RebuildStatus::Done;
  Bytes work;
  std::string console;
};

// The order of the steps shows in the result: control limit, budget, progress line, output cap. A
// control byte refused by the cap can therefore still print a percentage, while the closing line
// is left out.
ByteAtATime byte_at_a_time(const Bytes& control, const Bytes& delta, const Bytes& old,
                           uint32_t old_length, uint32_t new_length, uint32_t budget,
                           size_t control_limit) {
  ByteAtATime r;
  const size_t old_end = std::min<size_t>(old_length, old.size());
  const uint64_t room = uint64_t{new_length} + kMaxOverrun;
  uint64_t mark = 0;
  size_t next_delta = 0;
  size_t next_old = 0;
  unsigned carry = 0;
  for (size_t i = 0; budget > 0; ++i) {
    if (i >= control_limit || i >= control.size()) {
      r.status = RebuildStatus::Damaged;
      return r;
    }
    --budget;
    const uint64_t output = r.work.size();
    // i counts from 0, so the first check is at i = 31, before that control byte has written
    // anything. mark is the output count at which the next percentage is due.
    if ((i + 1) % 32 == 0 && output >= mark) {
      const uint64_t percent = new_length == 0 ? 0 : output * 100 / new_length;
      r.console += std::to_string(percent) + "% done\r";
      mark = (percent + 1) * new_length / 100;
    }
    // Asks for room for the whole group, so none is written in part: with room for 31997 bytes and
    // 31992 written, the next group would reach 32000 and is refused.
    if (output + 8 > room) {
      r.status = RebuildStatus::Damaged;
      return r;
    }
    for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
      const unsigned old_byte = next_old < old_end ? old[next_old] : 255;
      ++next_old;
      if (control[i] & bit) {
        // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1.
        const unsigned sum = old_byte + delta.at(next_delta++) + carry;
        --budget;
        r.work.push_back(static_cast<uint8_t>(sum));
        carry = sum >> 8;
      } else {
        r.work.push_back(static_cast<uint8_t>(old_byte));
        carry = 0;
      }
    }
  }
  r.console += "100% done\r\n";
  return r;
}

TEST(RebuildTest, RunsOfZeroControlBytesMatchTheByteAtATimeRule) {
  // Zeros with a few set bits between them, so that the runs start at every
  // kind of distance from a progress check; one run is longer than the
  // encoder's longest repeat.
  const size_t n = 70000;
  Bytes control(n, 0);
  // 0x81 sets the first and last bit of a group. Control bytes 40 and 41 are neighbours, so a
  // carry can pass between them; 63 and 2047 are themselves the 64th and 2048th, where a check
  // falls. Behind 9001 come 60998 zeros in a row.
  for (size_t at : {3u, 40u, 41u, 63u, 700u, 2047u, 2048u, 9001u}) control[at] = 0x81;
  Bytes delta;
  for (uint8_t c : control)
    if (c != 0) delta = concat({delta, {0x7F, 0x01}});
  const uint32_t units = static_cast<uint32_t>(n + delta.size());
  const Bytes old = random_bytes(8 * n, 17);
  const uint32_t full = static_cast<uint32_t>(8 * n);

  // A budget of 1500 covers 1490 control bytes and the ten delta bytes of the five 0x81 up to 700,
  // so it ends among zeros. In the cap row new_length + kMaxOverrun is 31997: 3999 groups write
  // 31992 bytes and the next is refused. 12345 and 20001 are one above a multiple of eight, so the
  // old bytes end one byte into a group.
  struct {
    const char* name;
    uint32_t old_size;    // bytes of the old file
    uint32_t old_length;
    uint32_t new_length;
    uint32_t budget;
    uint32_t control_cut; // control bytes the decoder may not hand out
  } runs[] = {
      {"the last run ends exactly at new_length", full, full, full, units, 0},
      {"new_length short of a multiple of eight", full, full, full - 5, units, 0},
      {"new_length beyond what is written", full, full, full + 12345, units, 0},
      {"the budget ends inside a run", full, full, full, 1500, 0},
      {"the budget ends inside the long run", full, full, full, 40000, 0},
      {"the output cap falls inside a run", full, full, 4000 * 8 - kMaxOverrun - 3, units, 0},
      {"the control limit falls inside a run", full, full, full, units, 20000},
      {"old_length ends inside a run", full, 12345, full, units, 0},
      {"the old file ends inside a run", 20001, full, full, units, 0},
  };
  for (const auto& c : runs) {
    SCOPED_TRACE(c.name);
    const Bytes old_file(old.begin(), old.begin() + c.old_size);
    Bytes section = encode_section(control, delta, entry_for(c.old_length, c.new_length, -1),
                                   68 + c.budget);
    PatchEntry record = entry_of(section);
    record.control_counter -= c.control_cut;
    const ByteAtATime want = byte_at_a_time(control, delta, old_file, c.old_length, c.new_length,
                                            c.budget, n - c.control_cut);
    Rebuilt r = rebuild(section, record, old_file);
    EXPECT_EQ(r.status, want.status);
    EXPECT_EQ(r.console, want.console);
    // Compared as a bool, so a failure prints two sizes and not the whole images.
    EXPECT_TRUE(r.work == want.work) << r.work.size() << " bytes written, " << want.work.size()
                                     << " expected";
  }
}

// ---------------------------------------------------------------- damaged and hostile sections

TEST(RebuildTest, ByteLimitsReachedBeforeTheBudgetAreDamaged) {
  // The budget is exact; one counter is one short of its stream.
  struct {
    const char* name;
    int16_t threshold;
    Bytes control;
    Bytes delta;
    bool cut_control;
  } damaged[] = {
      {"control byte", -1, {0x00, 0x00}, {}, true},
      {"delta byte", -1, {0xC0}, {0x01, 0x00}, false},
      {"escape word", 8, {0x00}, kNoOp, false},
      {"second word of ESC_DELETE_INSERT", 8, {0x00}, concat({word(ESC_DELETE_INSERT | 1), word(ESC_INSERT)}), false},
      {"inserted bytes", 8, {0x00}, concat({word(ESC_INSERT | 2), {1, 2}}), false},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    Bytes section = encode_section(c.control, c.delta, entry_for(16, 16, c.threshold));
    PatchEntry record = entry_of(section);
    // With the true counters the section must rebuild, so the damage below comes from the one
    // counter lowered by 1.
    ASSERT_EQ(rebuild(section, record, counting(0, 16)).status, RebuildStatus::Done);
    (c.cut_control ? record.control_counter : record.delta_counter) -= 1;
    Rebuilt r = rebuild(section, record, counting(0, 16));
    EXPECT_EQ(r.status, RebuildStatus::Damaged);
    EXPECT_EQ(r.console.find("100% done"), std::string::npos);
  }
}

TEST(RebuildTest, StreamsThatEndBeforeTheBudgetAreDamaged) {
  // The zero padding of a stream's last word can still decode to a few
  // symbols (and their repeats); a budget far beyond them must run dry.
  struct {
    const char* name;
    int16_t threshold;
    Bytes control;
    Bytes delta;
  } damaged[] = {
      {"control stream", -1, {0x00, 0x00}, {}},
      {"delta stream", -1, {0xC0}, {0x01, 0x00}},
      {"escape words", 8, {0x00, 0x00}, concat({kNoOp, kNoOp})},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    // Even 50000 more zero control bytes would write only 400000 bytes, well under new_length, so
    // the output cap cannot be what stops the run.
    uint32_t units = static_cast<uint32_t>(c.control.size() + c.delta.size()) + 50000;
    Bytes section = encode_section(c.control, c.delta, entry_for(16, 1'000'000, c.threshold),
                                   68 + units);
    PatchEntry record = entry_of(section);
    // Takes the counters out of play as well, which leaves the end of the streams as the limit.
    record.control_counter = record.delta_counter = UINT32_MAX;
    Rebuilt r = rebuild(section, record, counting(0, 16));
    EXPECT_EQ(r.status, RebuildStatus::Damaged);
    EXPECT_EQ(r.console.find("100% done"), std::string::npos);
  }
}

TEST(RebuildTest, EscapesAskingForMoreBytesThanTheStreamHoldsAreDamaged) {
  // The budget runs out together with the delta stream, half-way through the
  // inserted bytes the escape asks for: nothing may count as rebuilt.
  struct {
    const char* name;
    Bytes escape;
  } damaged[] = {
      {"ESC_INSERT", word(ESC_INSERT | kMaxEscapeCount)},
      {"ESC_REPLACE", word(ESC_REPLACE | 40)},
      {"ESC_DELETE_INSERT", concat({word(ESC_DELETE_INSERT | 2), word(ESC_INSERT | 11)})},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    // At threshold 0 an escape follows 0xFF, behind its eight delta bytes. Ten bytes are left to
    // insert, while the rows ask for 16383, 40 and 11, the last just one too many.
    Bytes section = encode_section({0xFF}, concat({filled(1, 8), c.escape, counting(0x40, 10)}),
                                   entry_for(8, 20, 0));
    Rebuilt r = rebuild(section, counting(0, 8));
    EXPECT_EQ(r.status, RebuildStatus::Damaged);
    EXPECT_EQ(r.console.find("100% done"), std::string::npos);
  }
}

TEST(RebuildTest, OutputStopsAtNewLengthPlusOneControlByteAndOneEscape) {
  Bytes insert = concat({word(ESC_INSERT | kMaxEscapeCount), filled(0x5A, kMaxEscapeCount)});
  // new_length 1: eight bytes of the control byte and 16383 inserted fit.
  Rebuilt fits = rebuild(encode_section({0x00}, insert, entry_for(8, 1, 8)), counting(0, 8));
  EXPECT_EQ(fits.status, RebuildStatus::Done);
  // 8 + 16383 = 16391 bytes, so kMaxOverrun is 16390: seven bytes of a last group behind
  // new_length and one escape of the largest count.
  EXPECT_EQ(fits.work.size(), 1u + kMaxOverrun);
  // new_length 0: one byte too many, refused before it is written.
  Rebuilt over = rebuild(encode_section({0x00}, insert, entry_for(8, 0, 8)), counting(0, 8));
  EXPECT_EQ(over.status, RebuildStatus::Damaged);
  EXPECT_LE(over.work.size(), kMaxOverrun);
  // A budget far beyond new_length stops at the same bound.
  Rebuilt runaway =
      rebuild(encode_section(filled(0, 100000), {}, entry_for(0, 1000, -1)), {});
  // The control bytes would write 800000 bytes, but new_length 1000 leaves room for 17390.
  EXPECT_EQ(runaway.status, RebuildStatus::Damaged);
  EXPECT_LE(runaway.work.size(), 1000u + kMaxOverrun);
}

TEST(RebuildTest, SectionTooShortForItsControlStreamIsDamaged) {
  Bytes section = encode_section({0x00}, {}, entry_for(8, 8, -1));
  PatchEntry record = entry_of(section);
  // First the section ends one byte before its control stream does, then inside the record itself.
  // Either way section_size - 68 - control_size, the length of the delta stream, would fall below
  // zero.
  record.section_size = 68 + record.control_size - 1;
  EXPECT_EQ(rebuild(section, record, counting(0, 8)).status, RebuildStatus::Damaged);
  record.section_size = 20;
  EXPECT_EQ(rebuild(section, record, counting(0, 8)).status, RebuildStatus::Damaged);
}

// ---------------------------------------------------------------- set-up and results

TEST(RebuildTest, DataBehindTheStreamsIsNotCopied) {
  Bytes delta = filled(3, 8);
  Bytes section = encode_section({0xFF}, delta, entry_for(8, 8, -1));
  PatchEntry record = entry_of(section);
  // Stands directly behind the first section in the same stream. The delta length comes from the
  // first record, so these bytes must stay out of the scratch file.
  Bytes next_entry = encode_section({0x00}, filled(9, 50), entry_for(8, 8, -1));
  Rebuilt r = rebuild(concat({section, next_entry}), record, counting(0, 8));
  EXPECT_EQ(r.status, RebuildStatus::Done);
  EXPECT_EQ(r.work, counting(3, 8));
  EXPECT_EQ(r.scratch_length, record.section_size - 68 - record.control_size);
}

TEST(RebuildTest, ModelsAreReusedFromEntryToEntry) {
  DecoderSlots slots;
  Bytes first = encode_section({0xF0, 0x0F}, filled(1, 8), entry_for(16, 16, -1));
  Bytes second = encode_section({0x81}, {0x10, 0x20}, entry_for(8, 8, -1));
  Rebuilt a = rebuild(first, entry_of(first), counting(0, 16), false, &slots);
  // The slots own the model and outlive both calls; the second call has to decode with this same
  // object.
  HuffModel* control = slots.control.get();
  Rebuilt b = rebuild(second, entry_of(second), counting(0, 8), false, &slots);
  EXPECT_EQ(a.work, concat({counting(1, 4), counting(4, 8), counting(13, 4)}));
  // 00 + 10 gives 10 and 07 + 20 gives 27; anything the reused models kept from the first entry
  // would spoil these bytes.
  EXPECT_EQ(b.work, concat({{0x10}, counting(1, 6), {0x27}}));
  EXPECT_EQ(slots.control.get(), control);
}

TEST(RebuildTest, CrcCoversTheFirstNewLengthBytes) {
  // Several output chunks, a new_length that leaves padding in the last group.
  const uint32_t new_length = 10001;
  Bytes old = random_bytes(new_length, 7);
  // 10001 bytes need 1251 groups, which write 10008; the last seven positions lie behind
  // old_length and read 255.
  Bytes control = filled(0x00, (new_length + 7) / 8);
  Bytes section = encode_section(control, {}, entry_for(new_length, new_length, -1));
  Rebuilt with = rebuild(section, entry_of(section), old, true);
  ASSERT_EQ(with.status, RebuildStatus::Done);
  EXPECT_EQ(with.crc, crc32_update(0, old.data(), new_length));
  EXPECT_EQ(with.work.size(), new_length + 7u);
  // A new_length beyond what is written: the zeros the work file is padded
  // with up to new_length are covered too.
  PatchEntry longer = entry_of(section);
  // The streams still write 10008 bytes, so the CRC has to run over these, the seven of 255
  // included, and then over 19995 zeros up to 30003.
  longer.new_length = 3 * new_length;
  Bytes padded(old.begin(), old.end());
  padded.resize(new_length + 7, 0xFF);
  padded.resize(longer.new_length, 0);
  Rebuilt short_of = rebuild(section, longer, old, true);
  ASSERT_EQ(short_of.status, RebuildStatus::Done);
  EXPECT_EQ(short_of.crc, crc32_update(0, padded.data(), padded.size()));
  Rebuilt without = rebuild(section, entry_of(section), old, false);
  EXPECT_EQ(without.crc, 0u);
  EXPECT_EQ(without.work, with.work);
}

TEST(RebuildTest, NoScratchFileStopsBeforeAnythingIsWritten) {
  Bytes section = encode_section({0x00}, {}, entry_for(8, 8, -1));
  // Makes only the scratch point fail. The hook stays set until it is replaced, so it is removed
  // before the checks.
  set_fault_hook([](FaultPoint point, std::string_view) { return point == FaultPoint::Scratch; });
  errno = 0;
  Rebuilt r = rebuild(section, counting(0, 8));
  // Saved at once, because later calls may overwrite errno. It was cleared before the rebuild, so
  // another value than 0 was set during it.
  int saved = errno;
  set_fault_hook(nullptr);
  EXPECT_EQ(r.status, RebuildStatus::NoScratch);
  EXPECT_NE(saved, 0);
  EXPECT_TRUE(r.work.empty());
  EXPECT_TRUE(r.console.empty());
}

TEST(RebuildTest, FilesOnDiskWithBlocksBehindTheOldImage) {
  TempDir dir;
  // The record's old_length is 16, so the 0x77 bytes must not show up; the third group comes out
  // as 255.
  Bytes old = concat({counting(0x20, 16), filled(0x77, 30)});  // an appended block behind
  write_file(dir.file("patch.bdf"),
             encode_section({0x00, 0x00, 0x00}, {}, entry_for(16, 24, -1)));
  write_file(dir.file("old.exe"), old);
  StreamPtr patch = open_read(dir.file("patch.bdf"));
  StreamPtr old_image = open_read(dir.file("old.exe"));
  StreamPtr work = open_create(dir.file("work.tmp"));
  ASSERT_TRUE(patch && old_image && work);
  Bytes head(kEntrySize);
  ASSERT_EQ(read_block(*patch, head.data(), head.size()), head.size());
  // Reading the record moved the stream on, and the section has to be read from its start again.
  rewind_stream(*patch);
  DecoderSlots slots;
  RebuildOutput out;
  std::string console;
  capture_console(&console, nullptr);
  RebuildStatus status = rebuild_entry(*patch, *old_image, *work, read_entry(head.data()),
                                       make_zero_bit_table(), slots, false, out);
  capture_console(nullptr, nullptr);
  EXPECT_EQ(status, RebuildStatus::Done);
  EXPECT_EQ(tell_stream(*work), 24u);
  // Closed before the file is read back, so that buffered bytes have reached it.
  EXPECT_TRUE(close_stream(work));
  EXPECT_EQ(read_file(dir.file("work.tmp")), concat({counting(0x20, 16), filled(0xFF, 8)}));
  EXPECT_TRUE(out.delta_scratch != nullptr);
}

}  // namespace
}  // namespace brindlex::testing
