/*
 * Old and new images are built in memory, turned into patch sections by make_entry, and rebuilt by
 * apply_in_memory with the applier's own rebuild functions, so what the maker writes is judged by
 * what the applier gets out of it. The stamp tests also apply one section to installed_copy's
 * variant of the old image, whose stamp bytes differ. The result must then be the new image as
 * made, or, where the entry carries the stamp, the new image with the installed block in place of
 * its own. Name packing and section_rebuilds are tested directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "apply/compact_rebuild.h"
#include "apply/rebuild.h"
#include "maker/entry_maker.h"
#include "maker/entry_name.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "verify/checksum.h"
#include "verify/crc32.h"

namespace brindlex {
namespace {

using testing::Bytes;
using testing::random_bytes;

// ------------------------------------------------------------ names

TEST(EntryName, AcceptsEightThreeNamesOnly) {
  struct Case {
    const char* name;
    bool ok;
  };
  // The longest accepted name is eight characters, a dot and three more, so ABCDEFGHI fails on its
  // ninth character and ABC.DEFG on the fourth after the dot. A dot needs text on both sides and
  // may appear once. Wildcards, path separators, the drive colon, spaces and non-ASCII bytes make
  // the whole name fail; they are not replaced.
  const Case cases[] = {
      {"ESBUILD", true},     {"esbuild.exe", true}, {"A", true},           {"ABCDEFGH.XYZ", true},
      {"a-b_c~1.t$t", true}, {"", false},           {"ABCDEFGHI", false},  {"ABC.DEFG", false},
      {".EXE", false},       {"ABC.", false},       {"A.B.C", false},      {"has space", false},
      {"a*b", false},        {"a?b", false},        {"a;b", false},        {"dir/name", false},
      {"dir\\name", false},  {"c:x", false},        {"typescript.js", false}, {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_entry_name(c.name).has_value(), c.ok) << c.name;
}

TEST(EntryName, StoredNulFilledAndReadBack) {
  // Twelve characters fill the stored name completely and leave no terminating zero, so a reader
  // has to stop at the size of the field.
  const auto full = pack_entry_name("ABCDEFGH.XYZ");
  ASSERT_TRUE(full);
  EXPECT_TRUE(std::none_of(full->begin(), full->end(), [](uint8_t c) { return c == 0; }));
  const auto short_name = pack_entry_name("Ab.c");
  ASSERT_TRUE(short_name);
  // Four characters take indexes 0 to 3, so the zero fill runs from index 4 to the last one, 11.
  // Letter case is kept as given.
  EXPECT_EQ((*short_name)[4], 0);
  EXPECT_EQ((*short_name)[11], 0);
  EXPECT_EQ(entry_name_text(*short_name), "Ab.c");
  EXPECT_EQ(entry_name_text(*full), "ABCDEFGH.XYZ");
}

// ------------------------------------------------------------ entries

Bytes splice(const Bytes& a, size_t at, size_t erase, const Bytes& insert) {
  // Works on a copy and leaves a unchanged. The sum at + erase must not pass the end of a, or the
  // iterators run outside it. With erase 0 this is a plain insertion, and with at equal to
  // a.size() it appends.
  Bytes out(a.begin(), a.begin() + at);
  out.insert(out.end(), insert.begin(), insert.end());
  out.insert(out.end(), a.begin() + at + erase, a.end());
  return out;
}

// The new image as the applier leaves it: rebuilt from old, then (when the
// entry says so) the old stamp block written over the new one.
Bytes apply_in_memory(const std::vector<uint8_t>& section, const Bytes& old_image) {
  const PatchEntry entry = read_entry(section.data());
  StreamPtr patch = open_memory(section);
  StreamPtr old_stream = open_memory(old_image);
  StreamPtr work = open_memory();
  const ZeroBitTable zero_bits = make_zero_bit_table();
  DecoderSlots slots;
  RebuildOutput out;
  std::string sink;
  capture_console(&sink, nullptr);
  const RebuildStatus status =
      is_compact(entry)
          ? rebuild_compact_entry(*patch, *old_stream, *work, entry, out)
          : rebuild_entry(*patch, *old_stream, *work, entry, zero_bits, slots, false, out);
  // The sink is a local string, so the capture has to end before this function returns.
  capture_console(nullptr, nullptr);
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed rebuild is
  // recorded here and the caller's comparison still runs.
  EXPECT_EQ(status, RebuildStatus::Done);
  Bytes image = memory_contents(*work);
  // Cuts or zero-pads the work stream's contents to the length the entry names, so the callers
  // compare exactly new_length bytes.
  image.resize(entry.new_length);
  if (entry.flags & kFlagCarryStamp) {
    // As the driver does: the stamp found by the checksum pass of old_image.
    const ImageChecksum c = image_checksum(old_image);
    // The entry holds the new stamp's place with all bits inverted: a block at 16 is stored as
    // ~16, and inverting it again gives 16.
    const uint32_t to = ~entry.new_stamp_offset;
    for (size_t i = 0; i < kStampSize && c.stamp_offset + i < old_image.size() && to + i < image.size(); ++i)
      image[to + i] = old_image[c.stamp_offset + i];
  }
  return image;
}

// The resize keeps the five marker characters and sets the rest of the block to fill, so blocks
// made with different fills can be told apart in a rebuilt image.
Bytes stamp_block(uint8_t fill) {
  Bytes b = testing::to_bytes("-c%7@");
  b.resize(kStampSize, fill);
  return b;
}

// The same old release as installed elsewhere: its own stamp bytes.
Bytes installed_copy(Bytes old_image, uint32_t stamp) {
  // Byte 4, the last marker character, changes from @ to #, byte 5 stays, and bytes 6 to 41 become
  // 0x36 to 0x59. The checksum pass must still find this block and give the same sum, or an entry
  // made from the untouched image would not fit the copy. At least 42 bytes must follow from stamp
  // on.
  old_image[stamp + 4] = '#';
  for (size_t i = 6; i < 42; ++i) old_image[stamp + i] = static_cast<uint8_t>(0x30 + i);
  return old_image;
}

TEST(MakeEntry, SectionRebuildsAndCarriesTheFields) {
  const Bytes old_image = random_bytes(80000, 1);
  // Replacing 500 bytes by 2000 gives 81500 bytes, and the next insertion makes 81600. Its
  // position, 70000, counts in the already edited image, which is offset 68500 of the old one.
  Bytes new_image = splice(old_image, 30000, 500, random_bytes(2000, 2));
  new_image = splice(new_image, 70000, 0, random_bytes(100, 3));
  EntryRequest request{old_image, new_image, PatchEntry{}, true};
  request.fields.name = *pack_entry_name("PROG.EXE");
  request.fields.old_date = 0x1234;
  request.fields.old_time = 0x5678;
  request.fields.new_date = 0x2345;
  request.fields.new_time = 0x6789;
  for (const bool classic : {false, true}) {
  SCOPED_TRACE(classic ? "classic" : "compact");
  MakeOptions options;
  options.classic = classic;
  const MadeEntry made = make_entry(request, options);
  ASSERT_EQ(made.status, MakeStatus::Made);
  // The request asks for the stamp, but the old image holds no marker, so the result is None and
  // flags stays 0.
  EXPECT_EQ(made.stamp, StampUse::None);
  const PatchEntry& e = made.entry;
  EXPECT_EQ(e.id, classic ? kEntryId : kCompactEntryId);
  EXPECT_EQ(e.section_size, made.section.size());
  EXPECT_EQ(e.old_length, old_image.size());
  EXPECT_EQ(e.new_length, new_image.size());
  EXPECT_EQ(e.old_checksum, image_checksum(old_image).sum);
  EXPECT_EQ(entry_name_text(e.name), "PROG.EXE");
  EXPECT_EQ(e.old_date, 0x1234);
  EXPECT_EQ(e.old_time, 0x5678);
  EXPECT_EQ(e.new_date, 0x2345);
  EXPECT_EQ(e.new_time, 0x6789);
  EXPECT_EQ(e.flags, 0);
  // The reserved bytes carry the check of the new release.
  EXPECT_TRUE(entry_has_new_crc(e));
  EXPECT_EQ(entry_new_crc(e), crc32_update(0, new_image.data(), new_image.size()));
  EXPECT_EQ(apply_in_memory(made.section, old_image), new_image);
  // The 2100 inserted bytes have no source in the old image and, being random, do not compress.
  // That leaves 1000 bytes for all the rest of the section, under 3100 in total for an image of
  // 81600.
  EXPECT_LT(made.section.size(), 2000u + 100u + 1000u);  // the edits, not the file
  }
}

// A compact entry of a pair larger than the matcher's pieces is the same
// byte for byte on one thread and on many.
TEST(MakeEntry, CompactEntriesDoNotDependOnTheThreads) {
  const Bytes old_image = random_bytes(3 << 20, 31);
  Bytes new_image = splice(old_image, 1 << 20, 3000, random_bytes(5000, 32));
  // The last 70000 bytes of the old image are repeated at offset 100, so their source lies almost
  // 3 MiB further on.
  new_image = splice(new_image, 100, 0, Bytes(old_image.end() - 70000, old_image.end()));  // moved back
  EntryRequest request{old_image, new_image, PatchEntry{}, true};
  std::vector<Bytes> sections;
  for (unsigned threads : {1u, 3u, 8u}) {
    MakeOptions options;
    options.match.threads = threads;
    const MadeEntry made = make_entry(request, options);
    // A failed ASSERT leaves the test, so the three sections indexed after the loop are sure to
    // exist.
    ASSERT_EQ(made.status, MakeStatus::Made);
    sections.push_back(made.section);
  }
  EXPECT_EQ(sections[0], sections[1]);
  EXPECT_EQ(sections[0], sections[2]);
  EXPECT_EQ(apply_in_memory(sections[0], old_image), new_image);
  // The 5000 random bytes must be stored, which leaves less than 1000 for everything else. The
  // 70000 repeated bytes therefore have to be coded as a copy.
  EXPECT_LT(sections[0].size(), 6000u);
}

TEST(MakeEntry, EdgeImages) {
  struct Case {
    const char* name;
    Bytes old_image;
    Bytes new_image;
  };
  const Bytes some = random_bytes(5000, 4);
  const Case cases[] = {
      {"both empty", {}, {}},
      {"old empty", {}, some},
      {"new empty", some, {}},
      {"identical", some, some},
      {"one byte each", {7}, {9}},
      {"all 255 appended past the old end", some, splice(some, some.size(), 0, Bytes(3000, 0xFF))},
  };
  for (const Case& c : cases) {
    const MadeEntry made = make_entry({c.old_image, c.new_image, PatchEntry{}, true});
    ASSERT_EQ(made.status, MakeStatus::Made) << c.name;
    EXPECT_EQ(apply_in_memory(made.section, c.old_image), c.new_image) << c.name;
  }
}

TEST(MakeEntry, CarriesTheStampBlockForEveryInstallation) {
  // The stamp block sits elsewhere in the new release.
  const Bytes head = random_bytes(20000, 5);
  const Bytes tail = random_bytes(20000, 6);
  // The inner splice puts the block right after head, at 20000, and the outer one appends tail
  // behind it.
  const Bytes old_image = splice(splice(head, head.size(), 0, stamp_block(0)), head.size() + kStampSize, 0, tail);
  // Inserting 300 bytes in front of the block moves it from 20000 to 20300, so the old and new
  // stamp offsets differ.
  Bytes new_image = splice(old_image, 1000, 0, random_bytes(300, 7));
  const uint32_t old_stamp = static_cast<uint32_t>(head.size());
  const uint32_t new_stamp = old_stamp + 300;
  const MadeEntry made = make_entry({old_image, new_image, PatchEntry{}, true});
  ASSERT_EQ(made.status, MakeStatus::Made);
  EXPECT_EQ(made.stamp, StampUse::Carried);
  EXPECT_EQ(made.entry.flags & kFlagCarryStamp, kFlagCarryStamp);
  EXPECT_EQ(made.entry.new_stamp_offset, ~new_stamp);
  EXPECT_EQ(apply_in_memory(made.section, old_image), new_image);

  const Bytes installed = installed_copy(old_image, old_stamp);
  // Both sums must agree although the stamp bytes differ. Otherwise one entry could not serve
  // installations with different stamps, and the check below would mean nothing.
  ASSERT_EQ(image_checksum(installed).sum, made.entry.old_checksum);
  Bytes expected = new_image;
  std::copy(installed.begin() + old_stamp, installed.begin() + old_stamp + kStampSize,
            expected.begin() + new_stamp);
  EXPECT_EQ(apply_in_memory(made.section, installed), expected);
}

TEST(MakeEntry, FencesTheOldStampWhenOtherBytesWouldDependOnIt) {
  // The new release has its stamp block at the front, and where the old one
  // was, the same bytes with a broken marker: aligning them with the old
  // stamp block would hand an installation's stamp bytes to a new byte that
  // is no stamp byte.
  const Bytes a = random_bytes(2000, 8);
  const Bytes b = random_bytes(20000, 9);
  const Bytes old_image = splice(splice(a, a.size(), 0, stamp_block(0x11)), a.size() + kStampSize, 0, b);
  // Equal to the old block except for its first byte, which makes it an attractive match for the
  // old stamp block without being a stamp itself.
  Bytes lookalike = stamp_block(0x11);
  lookalike[0] = 'X';
  // (A marker at offset 0 counts as none, so the new one starts at 16.)
  Bytes new_image = random_bytes(16, 13);
  const Bytes new_stamp = stamp_block(0x22);
  new_image.insert(new_image.end(), new_stamp.begin(), new_stamp.end());
  new_image.insert(new_image.end(), a.begin(), a.end());
  new_image.insert(new_image.end(), lookalike.begin(), lookalike.end());
  new_image.insert(new_image.end(), b.begin(), b.end());
  const uint32_t old_stamp = static_cast<uint32_t>(a.size());

  const MadeEntry made = make_entry({old_image, new_image, PatchEntry{}, true});
  ASSERT_EQ(made.status, MakeStatus::Made);
  ASSERT_EQ(made.stamp, StampUse::Carried);
  EXPECT_EQ(made.entry.new_stamp_offset, ~16u);
  const Bytes installed = installed_copy(old_image, old_stamp);
  Bytes expected = new_image;
  // Just the block at 16 takes the installed bytes. The lookalike must keep its own: its byte 6 is
  // 0x11, while a copy taken from the installed stamp would put 0x36 there.
  std::copy(installed.begin() + old_stamp, installed.begin() + old_stamp + kStampSize,
            expected.begin() + 16);
  EXPECT_EQ(apply_in_memory(made.section, installed), expected);
}

TEST(MakeEntry, UncarriedStampBytesReachNoNewByte) {
  // The applier's checksum ignores an old stamp block's installation bytes
  // even when the entry carries nothing, so no new byte may be rebuilt from
  // them: here the new release keeps the old block's bytes with a broken
  // marker, or keeps the marker but the stamp is not asked for.
  const Bytes a = random_bytes(3000, 14);
  const Bytes b = random_bytes(3000, 15);
  const Bytes old_image = splice(splice(a, a.size(), 0, stamp_block(0x11)), a.size() + kStampSize, 0, b);
  const uint32_t old_stamp = static_cast<uint32_t>(a.size());
  Bytes broken = old_image;
  broken[old_stamp] = 'X';
  // Flipping one bit far from the block, which starts at 3000, gives the pair a difference outside
  // the stamp as well.
  broken[100] ^= 1;
  Bytes kept = old_image;
  kept[200] ^= 1;
  struct Case {
    const char* name;
    // The cases hold references, so broken and kept have to outlive the array.
    const Bytes& new_image;
    bool find_stamp;
    StampUse stamp;
  };
  const Case cases[] = {{"marker broken in the new release", broken, true, StampUse::NotInNew},
                        {"stamp not asked for", kept, false, StampUse::None}};
  for (const Case& c : cases) {
    const MadeEntry made = make_entry({old_image, c.new_image, PatchEntry{}, c.find_stamp});
    ASSERT_EQ(made.status, MakeStatus::Made) << c.name;
    EXPECT_EQ(made.stamp, c.stamp) << c.name;
    EXPECT_EQ(made.entry.flags, 0) << c.name;
    // Nothing is carried, so the installed copy and the plain old image must both yield the new
    // image exactly, stamp block bytes included.
    EXPECT_EQ(apply_in_memory(made.section, installed_copy(old_image, old_stamp)), c.new_image) << c.name;
    EXPECT_EQ(apply_in_memory(made.section, old_image), c.new_image) << c.name;
  }
}

TEST(MakeEntry, StampNotCarriedWhenNewHasNoneOrNotAsked) {
  const Bytes head = random_bytes(5000, 10);
  const Bytes old_image = splice(head, 2000, 0, stamp_block(0));
  Bytes new_image = head;
  new_image[100] ^= 1;
  const MadeEntry none_in_new = make_entry({old_image, new_image, PatchEntry{}, true});
  ASSERT_EQ(none_in_new.status, MakeStatus::Made);
  EXPECT_EQ(none_in_new.stamp, StampUse::NotInNew);
  EXPECT_EQ(none_in_new.entry.flags, 0);

  const MadeEntry not_asked = make_entry({old_image, old_image, PatchEntry{}, false});
  EXPECT_EQ(not_asked.stamp, StampUse::None);
  EXPECT_EQ(not_asked.entry.flags, 0);
  // With no stamp carried the field stays plain 0 and is not an inverted offset.
  EXPECT_EQ(not_asked.entry.new_stamp_offset, 0u);

  // A marker in the new image too near its end for the whole block.
  Bytes short_new = head;
  const Bytes marker = testing::to_bytes("-c%7@");
  // The marker lands at 4990 of 5005 bytes, so 15 bytes remain from its start, too few for a
  // block.
  short_new.insert(short_new.end() - 10, marker.begin(), marker.end());
  const MadeEntry out_of_new = make_entry({old_image, short_new, PatchEntry{}, true});
  EXPECT_EQ(out_of_new.stamp, StampUse::OutOfNew);
  EXPECT_EQ(out_of_new.entry.flags, 0);
}

TEST(SectionRebuilds, RefusesAnotherImage) {
  const Bytes old_image = random_bytes(3000, 11);
  Bytes new_image = splice(old_image, 100, 10, random_bytes(50, 12));
  const MadeEntry made = make_entry({old_image, new_image, PatchEntry{}, true});
  ASSERT_EQ(made.status, MakeStatus::Made);
  EXPECT_TRUE(section_rebuilds(made.section, old_image, new_image));
  Bytes other = new_image;
  // Offset 2000 lies in the part copied from the old image, so a single wrong bit there must be
  // noticed too.
  other[2000] ^= 0x40;
  EXPECT_FALSE(section_rebuilds(made.section, old_image, other));
  Bytes longer = new_image;
  // The first 3040 bytes still agree, so this is refused on length alone.
  longer.push_back(0);
  EXPECT_FALSE(section_rebuilds(made.section, old_image, longer));
  // A section that lacks its last two bytes must give false as well.
  std::vector<uint8_t> cut(made.section.begin(), made.section.end() - 2);
  EXPECT_FALSE(section_rebuilds(cut, old_image, new_image));
}

}  // namespace
}  // namespace brindlex
