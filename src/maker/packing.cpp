/*
 * Finds runs of neighbouring packable sections, codes each run into one pack, and swaps the pack
 * in where it is smaller. Work goes in two passes: the first only reads the sections and plans
 * packs, checking each by decoding it again; the second moves sections and packs into a new list.
 * A failed check therefore returns before anything has moved.
 */
#include "maker/packing.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "apply/pack_writer.h"
#include "apply/packed.h"
#include "container/compact.h"
#include "container/records.h"
#include "platform/platform.h"

namespace brindlex {
namespace {

bool packable(const std::vector<uint8_t>& section) {
  // The lower bound comes first because read_entry needs a whole record.
  if (section.size() < kEntrySize || section.size() > kMostPackedSection) return false;
  const PatchEntry e = read_entry(section.data());
  if (e.id != kCompactEntryId || e.section_size != section.size()) return false;
  CompactHeader header;
  size_t size = 0;
  const std::span<const uint8_t> body(section.data() + kEntrySize, section.size() - kEntrySize);
  // A section that is itself a pack is refused, so packs never nest.
  return read_compact_header(body, header, size) == HeaderStatus::Ok &&
         header.operation != kCompactPack;
}

// Whether pack reads back, as the applier reads it, to exactly members.
bool reads_back(const std::vector<uint8_t>& pack, std::span<const std::vector<uint8_t>> members) {
  const PatchEntry record = read_entry(pack.data());
  StreamPtr in = open_memory(pack);
  size_t header_size = 0;
  const std::optional<CompactHeader> header = read_header_at(*in, 0, record, &header_size);
  std::vector<uint8_t> content;
  std::vector<PackedMember> found;
  if (!header || read_pack(*in, 0, record, *header, header_size, content, found) != PackStatus::Ok ||
      found.size() != members.size())
    return false;
  for (size_t i = 0; i < members.size(); ++i) {
    const std::vector<uint8_t>& m = members[i];
    // Sizes are compared first, so std::equal covers just the bytes the found record claims.
    if (found[i].record.section_size != m.size() ||
        !std::equal(m.begin(), m.end(), content.begin() + static_cast<std::ptrdiff_t>(found[i].pos)))
      return false;
  }
  return true;
}

}  // namespace

bool pack_sections(std::vector<std::vector<uint8_t>>& sections, int level, PackingResult& result) {
  // Counts are filled in only after all checks, so a false return leaves them zero.
  result = {};
  struct Planned {
    size_t first, end;
    std::vector<uint8_t> pack;
  };
  std::vector<Planned> packs;
  for (size_t i = 0; i < sections.size();) {
    size_t end = i;
    size_t content = 0;
    // Greedy: 64 sections of 16 KiB fill 1 MiB exactly, and a 65th starts the next run.
    while (end < sections.size() && packable(sections[end]) &&
           content + sections[end].size() <= kMostPackContent)
      content += sections[end++].size();
    if (end - i >= 2) {
      const std::span<const std::vector<uint8_t>> run(sections.data() + i, end - i);
      std::vector<uint8_t> pack = write_pack_section(run, level);
      if (!pack.empty() && pack.size() < content) {
        if (!reads_back(pack, run)) return false;
        packs.push_back({i, end, std::move(pack)});
      }
    }
    // When sections[i] is not packable, end equals i, and without the i + 1 the loop would never
    // advance.
    i = std::max(end, i + 1);
  }
  std::vector<std::vector<uint8_t>> out;
  size_t next = 0;
  // With five sections and one plan {1, 4}, this moves section 0, then the pack, and the loop
  // below moves section 4.
  for (Planned& p : packs) {
    for (; next < p.first; ++next) out.push_back(std::move(sections[next]));
    out.push_back(std::move(p.pack));
    result.packed += p.end - p.first;
    next = p.end;
  }
  for (; next < sections.size(); ++next) out.push_back(std::move(sections[next]));
  result.packs = packs.size();
  sections = std::move(out);
  return true;
}

}  // namespace brindlex
