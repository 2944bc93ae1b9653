// Packed entries: the pack section as the writer makes it reads back to its
// members, and every way a pack can be damaged is refused as a whole.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "apply/pack_writer.h"
#include "apply/packed.h"
#include "apply_support.h"
#include "container/compact.h"
#include "container/records.h"
#include "verify/crc32.h"

namespace brindlex::testing {
namespace {

// A member: a compact record for size bytes of section, the rest filler.
Bytes member(uint32_t size, uint32_t seed, uint16_t id = kCompactEntryId) {
  // size must be at least kEntrySize, since the record is written over the first bytes of the
  // filler. The seed doubles as old_length, which lets a test tell the members apart after
  // reading.
  Bytes out = random_bytes(size, seed);
  PatchEntry e;
  e.id = id;
  e.section_size = size;
  e.old_length = seed;
  write_entry(e, out.data());
  return out;
}

struct Read {
  PackStatus status;
  Bytes content;
  std::vector<PackedMember> members;
};

Read read(const Bytes& section) {
  Read r;
  // Reads straight from the buffer, so the section must hold at least a whole record.
  const PatchEntry record = read_entry(section.data());
  StreamPtr in = open_memory(section);
  size_t header_size = 0;
  const std::optional<CompactHeader> header = read_header_at(*in, 0, record, &header_size);
  // read_pack needs the parsed header and its size, so a header that cannot be read counts as
  // damage here.
  if (!header) return {PackStatus::Damaged, {}, {}};
  r.status = read_pack(*in, 0, record, *header, header_size, r.content, r.members);
  return r;
}

// The section of a pack whose record and header were changed by edit (the
// frame kept), section_size set to fit.
Bytes rewritten(const Bytes& pack, const std::function<void(PatchEntry&, CompactHeader&)>& edit,
                const Bytes& frame_tail = {}, size_t frame_cut = 0) {
  PatchEntry e = read_entry(pack.data());
  CompactHeader h;
  size_t size = 0;
  EXPECT_EQ(read_compact_header(std::span(pack).subspan(kEntrySize), h, size), HeaderStatus::Ok);
  Bytes frame(pack.begin() + static_cast<std::ptrdiff_t>(kEntrySize + size), pack.end());
  // A cut as long as the frame or longer leaves nothing, so SIZE_MAX drops the frame and the
  // subtraction cannot wrap. The cut is made before the tail is added.
  frame.resize(frame_cut >= frame.size() ? 0 : frame.size() - frame_cut);
  frame.insert(frame.end(), frame_tail.begin(), frame_tail.end());
  edit(e, h);
  const Bytes head = write_compact_header(h);
  // Worked out after edit has run, because a changed header, for example one with a longer path,
  // can take up another number of bytes.
  e.section_size = static_cast<uint32_t>(kEntrySize + head.size() + frame.size());
  Bytes out(kEntrySize);
  write_entry(e, out.data());
  return concat({out, head, frame});
}

TEST(PackedTest, APackReadsBackToItsMembers) {
  // The 68-byte member is a bare record without filler. Positions count from the start of the
  // unpacked content: 0, 68 and 368, with 1368 bytes in total.
  const std::vector<Bytes> members = {member(68, 1), member(300, 2), member(1000, 3)};
  const Bytes pack = write_pack_section(members, 19);
  // An empty result is how write_pack_section refuses, as the last two checks of this test show.
  ASSERT_FALSE(pack.empty());
  const Read r = read(pack);
  ASSERT_EQ(r.status, PackStatus::Ok);
  EXPECT_EQ(r.content, concat({members[0], members[1], members[2]}));
  ASSERT_EQ(r.members.size(), 3u);
  uint64_t pos = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(r.members[i].pos, pos);
    EXPECT_EQ(r.members[i].record.section_size, members[i].size());
    EXPECT_EQ(r.members[i].record.old_length, i + 1);
    pos += members[i].size();
  }
  // More than an applier holds is not written.
  EXPECT_TRUE(write_pack_section(std::vector<Bytes>{member(kMaxPackContent + 1, 4)}, 1).empty());
  EXPECT_TRUE(write_pack_section(std::vector<Bytes>{}, 1).empty());
}

TEST(PackedTest, DamagedPacksAreRefused) {
  const std::vector<Bytes> members = {member(100, 1), member(200, 2)};
  const Bytes good = write_pack_section(members, 19);
  // The unchanged pack has to read well first, or the refusals below could have another cause than
  // the change made.
  ASSERT_EQ(read(good).status, PackStatus::Ok);
  const uint32_t crc = entry_new_crc(read_entry(good.data()));

  const auto keep = [](PatchEntry&, CompactHeader&) {};
  Bytes flipped = good;
  // The frame is the last part of the section, so this byte lies in it and the record and header
  // stay intact.
  flipped[flipped.size() - 3] ^= 0x10;
  Bytes second_frame;
  {
    const Bytes more = write_pack_section(std::vector<Bytes>{member(80, 9)}, 1);
    second_frame.assign(more.begin() + static_cast<std::ptrdiff_t>(more.size() - 20), more.end());
  }
  struct Case {
    const char* what;
    Bytes section;
  } cases[] = {
      {"a byte of the frame flipped", flipped},
      {"a CRC that is not the content's",
       rewritten(good, [&](PatchEntry& e, CompactHeader&) { set_entry_new_crc(e, crc ^ 1); })},
      {"no check tag", rewritten(good, [](PatchEntry& e, CompactHeader&) { e.reserved = {}; })},
      {"new_length not the content's size",
       rewritten(good, [](PatchEntry& e, CompactHeader&) { e.new_length += 1; })},
      {"an old length", rewritten(good, [](PatchEntry& e, CompactHeader&) { e.old_length = 5; })},
      {"a block id", rewritten(good, [](PatchEntry& e, CompactHeader&) { e.block_id = 7; })},
      {"record flags", rewritten(good, [](PatchEntry& e, CompactHeader&) { e.flags = kFlagCarryStamp; })},
      {"a path", rewritten(good, [](PatchEntry&, CompactHeader& h) { h.path.push_back('a'); })},
      {"a mode", rewritten(good, [](PatchEntry&, CompactHeader& h) { h.mode = 0644; })},
      {"header flags", rewritten(good, [](PatchEntry&, CompactHeader& h) { h.flags = kFrameUsesOld; })},
      {"content_size a byte short", rewritten(good, [](PatchEntry& e, CompactHeader& h) {
         // Both sizes go down together, so record and header still agree and the error shows only
         // against the frame's content.
         h.content_size -= 1;
         e.new_length -= 1;
       })},
      {"content_size above what an applier holds", rewritten(good, [](PatchEntry& e, CompactHeader& h) {
         h.content_size = kMaxPackContent + 1;
         e.new_length = static_cast<uint32_t>(h.content_size);
       })},
      {"bytes behind the frame", rewritten(good, keep, Bytes{0})},
      {"a second frame behind it", rewritten(good, keep, second_frame)},
      {"the frame cut short", rewritten(good, keep, {}, 1)},
      {"no frame", rewritten(good, keep, {}, SIZE_MAX)},
      {"a member running past the content",
       write_pack_section(std::vector<Bytes>{member(100, 1), [] {
                                               Bytes m = member(100, 2);
                                               // Byte 4 is the low byte of section_size: 100
                                               // becomes 101, so this second member would end at
                                               // 201 in a content of 200. The writer packs it all
                                               // the same, which leaves it to the walk over the
                                               // members to notice.
                                               m[4] = 101;
                                               return m;
                                             }()},
                          1)},
      {"a classic member", write_pack_section(std::vector<Bytes>{member(100, 1, kEntryId)}, 1)},
      {"a member of a section_size below a record's", write_pack_section(std::vector<Bytes>{[] {
                                                        Bytes m = member(100, 2);
                                                        // One less than the 68 bytes of the record that
                                                        // opens a member.
                                                        m[4] = 67;
                                                        return m;
                                                      }()},
                                                      1)},
      {"bytes behind the last member, fewer than a record",
       write_pack_section(std::vector<Bytes>{member(100, 1), Bytes(10, 0x78)}, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty section from the writer must not reach read, which takes a whole record for
    // granted.
    ASSERT_GE(c.section.size(), kEntrySize);
    const Read r = read(c.section);
    EXPECT_EQ(r.status, PackStatus::Damaged);
    // Members that were read before the damage showed must be withheld too, such as the sound
    // first member in front of the ten stray bytes.
    EXPECT_TRUE(r.members.empty());
  }
}

}  // namespace
}  // namespace brindlex::testing
