// Compact entries: the writer against the rebuild (round trips under random
// moves and edits), the header, and sections that are damaged on purpose.
#include "apply/compact_rebuild.h"

#include <gtest/gtest.h>

#include <random>

#include "apply/compact_writer.h"
#include "apply_support.h"
#include "container/compact.h"
#include "platform/platform.h"
#include "verify/crc32.h"

namespace brindlex::testing {
namespace {

PatchEntry checked_fields(const Bytes& new_image) {
  PatchEntry fields;
  set_entry_new_crc(fields, crc32_update(0, new_image.data(), new_image.size()));
  return fields;
}

Bytes compact_section(const Bytes& old_image, const Bytes& new_image,
                      const std::vector<CompactMove>& moves, const CompactCoding& coding = {}) {
  return write_compact_section(old_image, new_image, moves, coding, checked_fields(new_image));
}

Rebuilt rebuild_compact(const Bytes& patch, const PatchEntry& entry, const Bytes& old) {
  StreamPtr patch_stream = open_memory(patch);
  StreamPtr old_stream = open_memory(old);
  StreamPtr work = open_memory();
  Rebuilt result;
  capture_console(&result.console, nullptr);
  RebuildOutput out;
  result.status = rebuild_compact_entry(*patch_stream, *old_stream, *work, entry, out);
  capture_console(nullptr, nullptr);
  result.work = memory_contents(*work);
  result.crc = out.crc;
  return result;
}
Rebuilt rebuild_compact(const Bytes& section, const Bytes& old) {
  return rebuild_compact(section, entry_of(section), old);
}

TEST(CompactRebuild, SmallHandMadeMoves) {
  const Bytes old_image = to_bytes("The quick brown fox jumps over the lazy dog, again and again.");
  const Bytes new_image = to_bytes("again and again: the quick brown cat jumps over the lazy dog!");
  // "again and again" from the end (backwards in the old image), then the
  // sentence with a few bytes changed.
  const std::vector<CompactMove> moves = {{0, 45, 15}, {17, 1, 43}};
  for (bool carry : {false, true})
    for (bool prefix : {false, true}) {
      CompactCoding coding;
      coding.carry = carry;
      coding.old_prefix = prefix;
      coding.copy_min = 4;
      const Bytes section = compact_section(old_image, new_image, moves, coding);
      ASSERT_FALSE(section.empty());
      EXPECT_EQ(entry_of(section).id, kCompactEntryId);
      const Rebuilt r = rebuild_compact(section, old_image);
      ASSERT_EQ(r.status, RebuildStatus::Done) << carry << prefix;
      EXPECT_EQ(r.work, new_image);
      EXPECT_EQ(r.crc, crc32_update(0, new_image.data(), new_image.size()));
      EXPECT_EQ(r.console.substr(r.console.size() - 11), "100% done\r\n");
    }
}

}  // namespace
}  // namespace brindlex::testing
