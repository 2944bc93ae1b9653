// Runs of small compact sections of a tree patch go packed; the entries come
// out of the packs as they went in, in their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "apply/pack_writer.h"
#include "apply/packed.h"
#include "container/compact.h"
#include "container/records.h"
#include "maker/packing.h"
#include "support/test_support.h"

namespace brindlex::testing {
namespace {

// A compact section of size bytes with a readable header; its frame bytes
// are a repeated pattern (compressible) or random.
// (random, and so is the record but for its id and size).
Bytes section(size_t size, uint32_t seed, bool compressible = true) {
  CompactHeader h;
  h.path = "dir/file";
  h.path += std::to_string(seed);
  const Bytes head = write_compact_header(h);
  const Bytes noise = random_bytes(size, seed);
  Bytes out(kEntrySize);
  PatchEntry e;
  e.id = kCompactEntryId;
  e.section_size = static_cast<uint32_t>(size);
  e.old_length = seed;
  write_entry(e, out.data());
  if (!compressible) std::copy(noise.begin() + 8, noise.begin() + kEntrySize, out.begin() + 8);
  out.insert(out.end(), head.begin(), head.end());
  for (size_t i = out.size(); i < size; ++i)
    out.push_back(compressible ? static_cast<uint8_t>(i % 7) : noise[i]);
  return out;
}

Bytes classic(size_t size, uint32_t seed) {
  Bytes out = random_bytes(size, seed);
  PatchEntry e;
  e.section_size = static_cast<uint32_t>(size);
  write_entry(e, out.data());
  return out;
}

// The sections the applier sees: packs opened.
std::vector<Bytes> unpacked(const std::vector<Bytes>& sections, size_t& packs) {
  std::vector<Bytes> out;
  packs = 0;
  for (const Bytes& s : sections) {
    const PatchEntry e = read_entry(s.data());
    StreamPtr in = open_memory(s);
    size_t header_size = 0;
    const std::optional<CompactHeader> h =
        e.id == kCompactEntryId ? read_header_at(*in, 0, e, &header_size) : std::nullopt;
    if (!h || h->operation != kCompactPack) {
      out.push_back(s);
      continue;
    }
    ++packs;
    EXPECT_LE(h->content_size, kMostPackContent);
    std::vector<uint8_t> content;
    std::vector<PackedMember> members;
    EXPECT_EQ(read_pack(*in, 0, e, *h, header_size, content, members), PackStatus::Ok);
    for (const PackedMember& m : members)
      out.emplace_back(content.begin() + static_cast<long>(m.pos),
                       content.begin() + static_cast<long>(m.pos + m.record.section_size));
  }
  return out;
}

TEST(PackingTest, RunsOfSmallCompactSectionsArePacked) {
  // Packed: 0-1 and 5-6. Alone: a section too large, a run of one, a
  // classic section, a pack already.
  const std::vector<Bytes> sections = {
      section(300, 1), section(200, 2), section(kMostPackedSection + 1, 3), section(250, 4),
      classic(400, 5), section(100, 6), section(120, 7),
      write_pack_section(std::vector<Bytes>{section(190, 8), section(180, 9)}, 1),
  };
  size_t packs = 0;
  const std::vector<Bytes> entries = unpacked(sections, packs);
  ASSERT_EQ(entries.size(), sections.size() + 1);
  std::vector<Bytes> packed = sections;
  PackingResult result;
  ASSERT_TRUE(pack_sections(packed, 19, result));
  EXPECT_EQ(result.packs, 2u);
  EXPECT_EQ(result.packed, 4u);
  EXPECT_EQ(packed.size(), sections.size() - 2);
  EXPECT_EQ(packed.back(), sections.back());
  EXPECT_EQ(unpacked(packed, packs), entries);
  EXPECT_EQ(packs, 3u);
}

TEST(PackingTest, APackIsWrittenOnlyWhereItIsSmaller) {
  const std::vector<Bytes> sections = {section(300, 1, false), section(300, 2, false)};
  std::vector<Bytes> packed = sections;
  PackingResult result;
  ASSERT_TRUE(pack_sections(packed, 19, result));
  EXPECT_EQ(result.packs, 0u);
  EXPECT_EQ(packed, sections);
}

TEST(PackingTest, APackHoldsAtMostWhatTheApplierKeepsInMemory) {
  std::vector<Bytes> sections;
  for (uint32_t i = 0; i < 200; ++i) sections.push_back(section(kMostPackedSection, i));
  std::vector<Bytes> packed = sections;
  PackingResult result;
  ASSERT_TRUE(pack_sections(packed, 3, result));
  EXPECT_EQ(result.packed, sections.size());
  EXPECT_GE(result.packs, 4u);
  size_t packs = 0;
  EXPECT_EQ(unpacked(packed, packs), sections);
}

}  // namespace
}  // namespace brindlex::testing
