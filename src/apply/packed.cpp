/*
 * Splits content into sections by stepping from record to record, each step section_size long.
 */
#include "apply/packed.h"

namespace brindlex {

bool pack_members(const std::vector<uint8_t>& content, std::vector<PackedMember>& members) {
  members.clear();
  uint64_t pos = 0;
  while (pos < content.size()) {
    if (content.size() - pos < kEntrySize) return false;
    const PatchEntry record = read_entry(content.data() + pos);
    // A section_size of 0 would leave pos in place and loop forever.
    if (record.id != kCompactEntryId || record.section_size < kEntrySize ||
        record.section_size > content.size() - pos)
      return false;
    members.push_back({record, pos});
    pos += record.section_size;
  }
  return true;
}

}  // namespace brindlex
