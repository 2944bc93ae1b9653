/*
 * Checks that sections written by write_entry_section rebuild to the new image they were made
 * from. A Pair joins an old image, a new image and the edit script between them, drawn from a seed
 * or spelled out in a table. expect_round_trips takes a Pair through the writer and then the
 * rebuild for ten escape thresholds. The later tests decode the control stream alone, or cut, flip
 * or randomise the streams while the record is passed separately, so the rebuild meets streams
 * that do not fit it.
 */
#include "apply/entry_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "apply/rebuild.h"
#include "apply_support.h"
#include "codec/huff.h"
#include "platform/platform.h"

namespace brindlex::testing {
namespace {

// Align moves on in both images, Delete in the old one only and Insert in the new one only.
struct Pair {
  Bytes old_image;
  Bytes new_image;
  EditScript script;
};

// Gives 255 behind the old image, the value the rebuild reads there, so aligned runs that
// overshoot the end still match.
uint8_t old_at(const Bytes& old, size_t pos) { return pos < old.size() ? old[pos] : 255; }

// Copies an aligned run into the new image with the changes a new build
// brings: single bytes changed and addresses moved by a constant.
void append_aligned(Pair& p, size_t old_pos, uint32_t length, std::mt19937& rng) {
  size_t start = p.new_image.size();
  for (uint32_t i = 0; i < length; ++i) p.new_image.push_back(old_at(p.old_image, old_pos + i));
  // The whole run is copied before the changes start, because moving an address reads up to three
  // bytes ahead of i.
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t roll = rng() % 100;
    if (roll < 3) {
      p.new_image[start + i] = static_cast<uint8_t>(rng());
    } else if (roll < 5 && i + 4 <= length) {
      // Little-endian, so the addition can carry between bytes: 00 F8 12 00 is 0x0012F800, becomes
      // 0x00130800 and goes back as 00 08 13 00.
      uint32_t v = 0;
      for (int k = 0; k < 4; ++k) v |= uint32_t{p.new_image[start + i + k]} << (8 * k);
      v += 0x1000;
      for (int k = 0; k < 4; ++k) p.new_image[start + i + k] = static_cast<uint8_t>(v >> (8 * k));
      // With the loop's own ++i this steps over the four bytes just moved, so they are not changed
      // a second time.
      i += 3;
    }
  }
}

// A random edit script over a random old image, and the new image it makes.
Pair random_pair(uint32_t seed, size_t old_size, bool long_edits) {
  std::mt19937 rng(seed);
  Pair p;
  p.old_image = executable_like(old_size, rng);
  size_t old_pos = 0;
  // Aligned runs may go some way past the old image's end.
  size_t old_end = old_size + rng() % 64;
  // An Align or Delete moves old_pos by at least one byte, which ends the loop in time; an Insert
  // leaves it in place. With old_end 0 the script and the new image stay empty.
  while (old_pos < old_end) {
    uint32_t roll = rng() % 100;
    if (roll < 55) {
      uint32_t n = 1 + rng() % 400;
      append_aligned(p, old_pos, n, rng);
      p.script.push_back({EditKind::Align, n});
      old_pos += n;
    } else if (roll < 78) {
      // Long edits take 16000 to 40999 bytes. One escape counts at most 16383, so 40000 needs
      // three of them.
      uint32_t n = long_edits && rng() % 8 == 0 ? 16000 + rng() % 25000 : 1 + rng() % 40;
      p.script.push_back({EditKind::Delete, n});
      old_pos += n;
    } else {
      uint32_t n = long_edits && rng() % 8 == 0 ? 16000 + rng() % 25000 : 1 + rng() % 40;
      for (uint32_t i = 0; i < n; ++i) p.new_image.push_back(static_cast<uint8_t>(rng()));
      p.script.push_back({EditKind::Insert, n});
    }
  }
  return p;
}

// Values for the fields the caller supplies; the lengths and sizes are left for the writer to fill
// in.
PatchEntry sample_fields() {
  PatchEntry f;
  f.block_id = 0;
  f.new_stamp_offset = ~uint32_t{1234};
  f.old_checksum = 0xB2BE;
  f.old_time = 0x76AC;
  f.old_date = 0x16EC;
  f.new_time = 0x5CEC;
  f.new_date = 0x171D;
  f.flags = 0x000F;
  f.name = {'P', 'R', 'O', 'G', '.', 'E', 'X', 'E', 0, 0, 0, 0};
  return f;
}

// Writes the entry with every threshold from -1 to 8 and rebuilds it.
void expect_round_trips(const Pair& p) {
  // The rebuild expects an escape after a control byte with at most threshold zero bits: -1 gives
  // none, 0 one after 0xFF only, 8 one after each control byte. With -1 the edits have to be
  // carried by delta bytes alone.
  for (int threshold = -1; threshold <= 8; ++threshold) {
    SCOPED_TRACE("escape_threshold " + std::to_string(threshold));
    PatchEntry fields = sample_fields();
    Bytes section = write_entry_section(p.old_image, p.new_image, p.script,
                                        static_cast<int16_t>(threshold), fields);
    ASSERT_GE(section.size(), kEntrySize);
    PatchEntry e = entry_of(section);
    EXPECT_EQ(e.section_size, section.size());
    EXPECT_EQ(e.old_length, p.old_image.size());
    EXPECT_EQ(e.new_length, p.new_image.size());
    EXPECT_EQ(static_cast<int16_t>(e.escape_threshold), threshold);
    EXPECT_EQ(e.name, fields.name);
    EXPECT_EQ(e.new_stamp_offset, fields.new_stamp_offset);
    EXPECT_EQ(e.flags, fields.flags);

    Rebuilt r = rebuild(section, p.old_image);
    ASSERT_EQ(r.status, RebuildStatus::Done);
    // std::equal below reads new_image.size() bytes of the work file, so a shorter one must stop
    // the test here. Up to seven extra bytes are allowed, since a control byte yields eight at a
    // time.
    ASSERT_GE(r.work.size(), p.new_image.size());
    EXPECT_LE(r.work.size(), p.new_image.size() + 7);
    EXPECT_TRUE(std::equal(p.new_image.begin(), p.new_image.end(), r.work.begin()));
    EXPECT_TRUE(r.console.ends_with("100% done\r\n"));
  }
}

TEST(EntryWriterTest, RandomPairsRoundTrip) {
  // The sizes 7, 8 and 9 lie around the eight bytes that one control byte covers.
  const size_t sizes[] = {0, 1, 7, 8, 9, 100, 3000, 20000};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    for (int i = 0; i < 6; ++i, ++seed) {
      SCOPED_TRACE("old size " + std::to_string(size) + ", seed " + std::to_string(seed));
      expect_round_trips(random_pair(seed, size, false));
    }
  }
}

TEST(EntryWriterTest, EditsLongerThanOneEscapeRoundTrip) {
  for (uint32_t seed = 100; seed < 104; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_round_trips(random_pair(seed, 120000, true));
  }
}

TEST(EntryWriterTest, EditsAtTheEdgesRoundTrip) {
  std::mt19937 rng(9);
  Bytes old = executable_like(100, rng);
  Bytes big_old = executable_like(50000, rng);
  Bytes fresh = random_bytes(41000, 5);
  auto sub = [](const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + from, b.begin() + from + n);
  };
  // n must be at least 1, as the last byte is overwritten. That 0x42 is the one added byte that
  // differs from the 255 an aligned run reads there.
  auto past_end = [](const Bytes& b, size_t n) {
    Bytes r = b;
    r.resize(b.size() + n, 0xFF);
    r.back() = 0x42;
    return r;
  };
  // In the row with both edits inside one group, 3 + 1 + 4 + 92 uses up the 100 old bytes and 3 +
  // 2 + 1 + 92 makes the 98 new ones. The insertion of 41000 needs three escapes, 16383 + 16383 +
  // 8234. In the last three rows the script does not cover the images, and the new image decides
  // what has to come out.
  struct {
    const char* name;
    Bytes old_image;
    Bytes new_image;
    EditScript script;
  } edge_cases[] = {
      {"insertion at the start", old, concat({sub(fresh, 0, 5), old}),
       {{EditKind::Insert, 5}, {EditKind::Align, 100}}},
      {"deletion at the start", old, sub(old, 5, 95), {{EditKind::Delete, 5}, {EditKind::Align, 95}}},
      {"insertion at the end", old, concat({old, sub(fresh, 0, 13)}),
       {{EditKind::Align, 100}, {EditKind::Insert, 13}}},
      {"deletion at the end", old, sub(old, 0, 90), {{EditKind::Align, 90}, {EditKind::Delete, 10}}},
      {"replacement of equal length", old, concat({sub(old, 0, 30), sub(fresh, 0, 10), sub(old, 40, 60)}),
       {{EditKind::Align, 30}, {EditKind::Delete, 10}, {EditKind::Insert, 10}, {EditKind::Align, 60}}},
      {"insertion and deletion inside one group", old,
       concat({sub(old, 0, 3), sub(fresh, 0, 2), sub(old, 3, 1), sub(old, 8, 92)}),
       {{EditKind::Align, 3}, {EditKind::Insert, 2}, {EditKind::Align, 1}, {EditKind::Delete, 4},
        {EditKind::Align, 92}}},
      {"insertion longer than one escape", old, concat({sub(old, 0, 50), fresh, sub(old, 50, 50)}),
       {{EditKind::Align, 50}, {EditKind::Insert, 41000}, {EditKind::Align, 50}}},
      {"deletion longer than one escape", big_old, concat({sub(big_old, 0, 10), sub(big_old, 40010, 9990)}),
       {{EditKind::Align, 10}, {EditKind::Delete, 40000}, {EditKind::Align, 9990}}},
      {"aligned run past the old end", old, past_end(old, 50), {{EditKind::Align, 150}}},
      {"empty new image", old, {}, {{EditKind::Delete, 100}}},
      {"empty old image", {}, sub(fresh, 0, 50), {{EditKind::Insert, 50}}},
      {"empty old image, aligned", {}, Bytes(20, 0xFF), {{EditKind::Align, 20}}},
      {"script longer than the new image is cut", old, sub(old, 0, 40), {{EditKind::Align, 100}}},
      {"script shorter than the new image is extended", old, old, {{EditKind::Align, 10}}},
      {"no script at all", old, concat({sub(fresh, 0, 3), old}), {}},
  };
  for (const auto& c : edge_cases) {
    SCOPED_TRACE(c.name);
    expect_round_trips({c.old_image, c.new_image, c.script});
  }
}

// The control bytes of a section (the writer stores their number as the
// control stream's counter).
Bytes control_bytes_of(const Bytes& section) {
  PatchEntry e = entry_of(section);
  StreamPtr in = open_memory(std::span<const uint8_t>(section).subspan(kEntrySize, e.control_size));
  std::unique_ptr<HuffModel> slot;
  // The model lives in slot, which must outlive the reference. The byte count, priming and reset
  // come before the first decode_byte.
  HuffModel& model = *huff_create(slot);
  set_byte_count(model, e.control_counter);
  huff_prime(model);
  reset_decoder(model);
  Bytes control;
  for (uint32_t i = 0; i < e.control_counter; ++i)
    control.push_back(static_cast<uint8_t>(decode_byte(model, *in)));
  return control;
}

TEST(EntryWriterTest, EditsInsideAGroupLeaveTheRestAligned) {
  // The edits lie in the first 2000 bytes of a 4000-byte image whose tail is
  // unchanged: once the escape behind the edit's group has put the old image
  // back in step, every later control byte is 0x00.
  Bytes old = random_bytes(4000, 11);
  Bytes fresh = random_bytes(40000, 12);
  auto sub = [](const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + from, b.begin() + from + n);
  };
  struct {
    const char* name;
    Bytes new_image;
    EditScript script;
  } edits[] = {
      {"insertion", concat({sub(old, 0, 50), sub(fresh, 0, 5), sub(old, 50, 3950)}),
       {{EditKind::Align, 50}, {EditKind::Insert, 5}, {EditKind::Align, 3950}}},
      {"insertion at the start", concat({sub(fresh, 0, 3), old}),
       {{EditKind::Insert, 3}, {EditKind::Align, 4000}}},
      {"deletion", concat({sub(old, 0, 50), sub(old, 55, 3945)}),
       {{EditKind::Align, 50}, {EditKind::Delete, 5}, {EditKind::Align, 3945}}},
      {"replacement", concat({sub(old, 0, 43), sub(fresh, 0, 10), sub(old, 53, 3947)}),
       {{EditKind::Align, 43}, {EditKind::Delete, 10}, {EditKind::Insert, 10}, {EditKind::Align, 3947}}},
      {"long insertion", concat({sub(old, 0, 50), fresh, sub(old, 50, 3950)}),
       {{EditKind::Align, 50}, {EditKind::Insert, 40000}, {EditKind::Align, 3950}}},
      {"insertion and deletion apart", concat({sub(old, 0, 21), sub(fresh, 0, 7), sub(old, 21, 1000), sub(old, 1051, 2949)}),
       {{EditKind::Align, 21}, {EditKind::Insert, 7}, {EditKind::Align, 1000}, {EditKind::Delete, 9},
        {EditKind::Delete, 21}, {EditKind::Align, 2949}}},
  };
  for (const auto& c : edits) {
    // Starts at 0, not -1: without escapes the old position cannot be moved, and an insertion or
    // deletion would leave the tail out of step.
    for (int threshold = 0; threshold <= 8; ++threshold) {
      SCOPED_TRACE(std::string(c.name) + ", escape_threshold " + std::to_string(threshold));
      Bytes section = write_entry_section(old, c.new_image, c.script,
                                          static_cast<int16_t>(threshold), sample_fields());
      Bytes control = control_bytes_of(section);
      // Keeps end() - 250 below inside the vector. Those 250 control bytes stand for 2000 bytes
      // copied unchanged.
      ASSERT_GT(control.size(), 250u);
      EXPECT_EQ(Bytes(control.end() - 250, control.end()), Bytes(250, 0x00));
      EXPECT_EQ(rebuild(section, old).status, RebuildStatus::Done);
    }
  }
}

struct SmallEntry {
  Bytes old_image;
  Bytes section;
};

std::vector<SmallEntry> small_entries() {
  std::vector<SmallEntry> entries;
  for (int threshold : {-1, 2, 8}) {
    Pair p = random_pair(40 + threshold, 300, false);
    entries.push_back({p.old_image, write_entry_section(p.old_image, p.new_image, p.script,
                                                        static_cast<int16_t>(threshold),
                                                        sample_fields())});
  }
  return entries;
}

TEST(EntryWriterTest, TruncatedSectionsAreDamaged) {
  for (const auto& [old, section] : small_entries()) {
    // The record comes from the whole section, so it still announces the full size when the bytes
    // are cut.
    PatchEntry e = entry_of(section);
    ASSERT_EQ(rebuild(section, e, old).status, RebuildStatus::Done);
    for (size_t cut = kEntrySize; cut < section.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      Rebuilt r = rebuild(Bytes(section.begin(), section.begin() + cut), e, old);
      ASSERT_EQ(r.status, RebuildStatus::Damaged);
    }
  }
}

TEST(EntryWriterTest, FlippedBitsNeverRunAway) {
  for (const auto& [old, section] : small_entries()) {
    PatchEntry e = entry_of(section);
    // Starts behind the record, so lengths and counters stay right. Bit 549, for example, is mask
    // 0x20 in byte 68.
    for (size_t bit = kEntrySize * 8; bit < section.size() * 8; ++bit) {
      Bytes flipped = section;
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      Rebuilt r = rebuild(flipped, e, old);
      // A flipped bit may still decode, so wrong output with status Done is accepted; what must
      // hold is the bound on the output.
      ASSERT_TRUE(r.status == RebuildStatus::Done || r.status == RebuildStatus::Damaged);
      ASSERT_LE(r.work.size(), uint64_t{e.new_length} + kMaxOverrun) << "bit " << bit;
    }
  }
}

TEST(EntryWriterTest, RandomSectionsNeverRunAway) {
  std::mt19937 rng(77);
  Bytes old = random_bytes(500, 8);
  for (int i = 0; i < 1500; ++i) {
    Bytes streams = random_bytes(rng() % 3000, rng());
    PatchEntry e;
    e.old_length = rng() % 1000;
    e.new_length = rng() % 5000;
    e.control_size = streams.empty() ? 0 : static_cast<uint32_t>(rng() % (streams.size() + 1));
    e.section_size = static_cast<uint32_t>(kEntrySize + streams.size());
    if (i % 10 == 0) e.section_size = rng();  // sizes that do not fit
    // These can be far beyond what the random bytes hold, so the rebuild has to stop at the end of
    // a stream or at the output cap.
    e.decode_count = rng();
    e.control_counter = rng();
    e.delta_counter = rng();
    // About a third of the cases take any 16-bit value, negative ones included; the others take 0
    // to 9, where 9 acts like 8 because a byte has no more than eight zero bits.
    e.escape_threshold = static_cast<uint16_t>(rng() % 3 == 0 ? rng() : rng() % 10);
    Bytes section(kEntrySize);
    write_entry(e, section.data());
    Rebuilt r = rebuild(concat({section, streams}), e, old);
    ASSERT_TRUE(r.status == RebuildStatus::Done || r.status == RebuildStatus::Damaged);
    ASSERT_LE(r.work.size(), uint64_t{e.new_length} + kMaxOverrun) << "case " << i;
  }
}

}  // namespace
}  // namespace brindlex::testing
