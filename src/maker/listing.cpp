/*
 * Reads a patch, standing alone or appended to a program, into a PatchListing and prints that as
 * text. read_patch_listing finds the patch block, reads the record table and walks the sections by
 * adding up their sizes, replacing a readable pack by its members. The vectors entries, headers,
 * header_sizes, offsets, rename_pairs and packed_in run in parallel: one index means the same
 * entry in each, and format_listing depends on that. Damage is kept as data, such as an empty
 * header or a table status, and the text reports it after whatever could still be read.
 */
#include "maker/listing.h"

#include <cstdarg>
#include <cstdio>

#include <zstd.h>

#include "apply/packed.h"
#include "container/chain.h"
#include "container/rename_table.h"
#include "maker/entry_name.h"

namespace brindlex {

namespace {

// An ELF executable begins with 7F 'E' 'L' 'F', a Windows one with "MZ".
ProgramKind program_kind(Stream& file) {
  uint8_t magic[4] = {};
  if (!seek_stream(file, 0) || read_block(file, magic, sizeof magic) != sizeof magic)
    return ProgramKind::Unknown;
  if (magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') return ProgramKind::Linux;
  if (magic[0] == 'M' && magic[1] == 'Z') return ProgramKind::Windows;
  return ProgramKind::Unknown;
}

// The pairs of the rename table whose frame lies at pos; 0 when it cannot
// be read.
uint64_t rename_pairs(Stream& file, uint64_t pos, const CompactHeader& h) {
  std::vector<uint8_t> frame(static_cast<size_t>(h.table_frame_size));
  std::vector<uint8_t> table(static_cast<size_t>(h.table_size));
  if (!seek_stream(file, pos) || read_block(file, frame.data(), frame.size()) != frame.size())
    return 0;
  const size_t n = ZSTD_decompress(table.data(), table.size(), frame.data(), frame.size());
  // The table is parsed only when it decodes to exactly the size the header gives, so a short
  // result counts as unreadable.
  if (ZSTD_isError(n) || n != table.size()) return 0;
  const std::optional<RenameTable> t = read_rename_table(table);
  return t ? t->old_names.size() : 0;
}

}  // namespace

PatchListing read_patch_listing(Stream& file) {
  PatchListing listing;
  listing.file_length = file_length(file).value_or(0);
  if (seek_last_block(file)) {
    listing.program = true;
    listing.patch_offset = tell_stream(file);
    listing.kind = program_kind(file);
    // program_kind has moved the stream to the start of the file, and read_entry_table reads from
    // the current position, so the patch block must be sought again.
    seek_stream(file, listing.patch_offset);
  } else {
    rewind_stream(file);
  }
  std::vector<PatchEntry> records;
  listing.table = read_entry_table(file, records);
  // Adds the entry whose section begins at pos in source; a pack's members
  // are added in its place.
  auto add = [&listing](Stream& source, const PatchEntry& e, uint64_t pos,
                        std::optional<size_t> pack, auto& self) -> void {
    // Stays empty when a compact header cannot be read. The entry is listed all the same, and
    // format_listing calls it damaged.
    std::optional<CompactHeader> header;
    size_t size = 0;
    if (is_compact(e) && e.section_size > kEntrySize && seek_stream(source, pos + kEntrySize)) {
      // Never asks for more than the section holds after its record, so the bytes of a following
      // section are not taken for header. The resize below then drops what a short read did not
      // fill.
      std::vector<uint8_t> bytes(std::min<size_t>(kMaxCompactHeader, e.section_size - kEntrySize));
      bytes.resize(read_block(source, bytes.data(), bytes.size()));
      CompactHeader h;
      if (read_compact_header(bytes, h, size) == HeaderStatus::Ok) header = h;
    }
    // A pack inside a pack is not opened but listed as an entry, which limits the recursion to one
    // level.
    if (header && header->operation == kCompactPack && !pack) {
      std::vector<uint8_t> content;
      std::vector<PackedMember> members;
      const size_t k = listing.packs.size();
      // Recorded before the pack is read, with no entries yet. If read_pack fails, the count stays
      // 0, no listed entry refers to this item, and the pack's own record is listed below as an
      // ordinary entry.
      listing.packs.push_back({pos, e.section_size, header->content_size, 0});
      if (read_pack(source, pos, e, *header, size, content, members) == PackStatus::Ok) {
        listing.packs[k].entries = members.size();
        StreamPtr in = open_memory(content);
        // The lambda is handed to itself because it cannot name itself while its type is being
        // deduced. Member positions count from the start of the decoded content, not of the file,
        // so the offsets listed for members do too.
        for (const PackedMember& m : members) self(*in, m.record, m.pos, k, self);
        return;
      }
    }
    uint64_t pairs = 0;
    // The rename table's frame comes directly after the record and the compact header, whose
    // length read_compact_header left in size.
    if (header && (header->flags & kRenamed)) pairs = rename_pairs(source, pos + kEntrySize + size, *header);
    listing.entries.push_back(e);
    listing.rename_pairs.push_back(pairs);
    listing.headers.push_back(header);
    listing.header_sizes.push_back(size);
    listing.offsets.push_back(pos);
    listing.packed_in.push_back(pack);
  };
  uint64_t pos = listing.patch_offset;
  for (const PatchEntry& e : records) {
    add(file, e, pos, std::nullopt, add);
    // Sections lie back to back in record order. With sizes 100 and 250, the third begins at
    // patch_offset + 350. A pack advances by its own coded size, whatever its members add up to.
    pos += e.section_size;
  }
  return listing;
}

std::string format_dos_time(uint16_t date, uint16_t time) {
  // Only both fields at zero count as no time. A zero date with a nonzero time is printed as it
  // stands, with month and day 00.
  if (date == 0 && time == 0) return "(none)";
  char text[32];
  // The date holds the years since 1980 in its top seven bits, then four bits of month and five of
  // day. The time holds hours, minutes and halved seconds: 0x6C50 gives 13, 34 and 16, printed as
  // 13:34:32.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9),
                (date >> 5) & 15u, date & 31u, time >> 11, (time >> 5) & 63u, (time & 31u) * 2);
  return text;
}

namespace {

// Appends printf-style text of any length.
__attribute__((format(printf, 2, 3))) void append(std::string& out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring call uses up args, so the writing call needs its own copy, made before either
  // runs.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (n > 0) {
    const size_t at = out.size();
    // One byte more than the text, for the NUL that vsnprintf writes; the last resize takes it off
    // again. Adding "abc" to 10 characters grows the string to 14, then trims it to 13. A negative
    // n, a formatting error, adds nothing.
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

std::string format_listing(const PatchListing& listing, std::string_view file_name) {
  std::string out;
  const size_t n = listing.entries.size();
  // A read error with no entries goes on to the end, where it is reported as such, since nothing
  // then shows that the file is not a patch.
  if (n == 0 && listing.table != TableStatus::ReadError) {
    append(out, "%.*s: not a patch (%s)\n", static_cast<int>(file_name.size()), file_name.data(),
        listing.file_length == 0 ? "an empty file"
        : listing.program        ? "its last appended block holds no patch entry"
                                 : "it does not begin with a patch entry");
    return out;
  }
  // Indexed by the value of ProgramKind, so the texts must keep the order of that enum.
  static constexpr const char* kKindText[] = {"", " for Linux", " for Windows"};
  if (listing.program)
    append(out, "%.*s: self-contained patch program%s, patch block at offset %llu, %zu %s\n",
        static_cast<int>(file_name.size()), file_name.data(), kKindText[static_cast<int>(listing.kind)],
        static_cast<unsigned long long>(listing.patch_offset), n, n == 1 ? "entry" : "entries");
  else
    append(out, "%.*s: patch file, %zu %s\n", static_cast<int>(file_name.size()), file_name.data(), n,
        n == 1 ? "entry" : "entries");

  for (size_t i = 0; i < n; ++i) {
    const PatchEntry& e = listing.entries[i];
    const std::optional<size_t> pack = listing.packed_in[i];
    // Members of a pack stand next to each other, so the heading is due when the pack differs from
    // that of the entry before. At i = 4 with three members it reads "packed entries 5 to 7".
    if (pack && (i == 0 || listing.packed_in[i - 1] != pack)) {
      const PatchListing::Pack& p = listing.packs[*pack];
      append(out, "\npacked entries %zu to %zu: one section of %u bytes at offset %llu, %llu decoded\n",
          i + 1, i + p.entries, p.section_size, static_cast<unsigned long long>(p.offset),
          static_cast<unsigned long long>(p.content_size));
    }
    const std::string name = entry_name_text(e.name);
    // The title prefers the block entry text, then the path from a compact header, then the stored
    // name. A compact entry whose header is unreadable falls back to the stored name.
    const bool has_path = is_compact(e) && listing.headers[i] && !listing.headers[i]->path.empty();
    append(out, "\nentry %zu: %s\n", i + 1,
        e.block_id != 0 ? "(block entry: the first file argument names the target)"
        : has_path      ? listing.headers[i]->path.c_str()
        : name.empty()  ? "(no name: the first file argument names the target)"
                        : name.c_str());
    append(out, "  section    %u bytes at offset %llu%s\n", e.section_size,
        static_cast<unsigned long long>(listing.offsets[i]), pack ? " of the packed entries" : "");
    if (e.block_id != 0) append(out, "  block id   0x%04X\n", e.block_id);
    append(out, "  old        %u bytes, %s, checksum 0x%04X\n", e.old_length,
        format_dos_time(e.old_date, e.old_time).c_str(), e.old_checksum);
    append(out, "  new        %u bytes, %s\n", e.new_length, format_dos_time(e.new_date, e.new_time).c_str());
    if (is_compact(e)) {
      const std::optional<CompactHeader>& h = listing.headers[i];
      if (!h) {
        append(out, "  kind       compact; its header cannot be read: damaged entry\n");
      } else {
        // The frame's size is not stored by itself: it is what the section has left after the
        // record, the compact header and, in a renamed entry, the table's frame.
        const uint64_t frame = e.section_size - uint64_t{kEntrySize} - listing.header_sizes[i] -
                               (h->flags & kRenamed ? h->table_frame_size : 0);
        // Indexed by operation, with the bound tested at the use, so a new operation up to
        // kCompactPack needs its text here in the same place. The last text fits because a pack
        // that was opened is never listed itself.
        static constexpr const char* kOperations[] = {"", ", a new file", ", removes the file",
                                                      ", makes the directory",
                                                      ", removes the directory when empty",
                                                      ", packed entries that cannot be read: damaged"};
        append(out, "  kind       compact%s%s%s\n",
            h->operation <= kCompactPack ? kOperations[h->operation]
                                           : " (an operation this maker does not know)",
            h->flags & kAddCarries ? ", differences with carry" : "",
            h->flags & kPredicts ? ", addresses predicted" : "");
        if (h->flags & kRenamed)
          append(out, "  renamed    identifiers renamed in the old image (%llu pairs): %llu bytes renamed; "
                      "table %llu bytes coded, %llu decoded\n",
                 static_cast<unsigned long long>(listing.rename_pairs[i]),
                 static_cast<unsigned long long>(h->renamed_length),
                 static_cast<unsigned long long>(h->table_frame_size),
                 static_cast<unsigned long long>(h->table_size));
        if (!h->path.empty()) append(out, "  path       %s\n", h->path.c_str());
        // Shown in octal, the usual form of permission bits: 493 prints as 0755. Zero is left out.
        if (h->mode != 0) append(out, "  mode       %04llo\n", static_cast<unsigned long long>(h->mode));
        // base_entry counts from 0 and the listing from 1, so a stored 2 is shown as entry 3.
        if ((h->flags & kHasBase) && (h->flags & kBaseIsRemoved))
          append(out, "  base       entry %llu: the old release of the file it removes follows the old "
                      "file in the old image\n",
                 static_cast<unsigned long long>(h->base_entry + 1));
        else if (h->flags & kHasBase)
          append(out, "  base       entry %llu: its new release follows the old file in the old image\n",
                 static_cast<unsigned long long>(h->base_entry + 1));
        append(out, "  frame      %llu bytes coded, %llu decoded%s%s; header %zu bytes\n",
            static_cast<unsigned long long>(frame), static_cast<unsigned long long>(h->content_size),
            h->flags & kFrameUsesOld ? ", the old image as its prefix" : "",
            h->flags & kFramesInParts ? " (frames in parts)" : "",
            listing.header_sizes[i]);
      }
    } else {
      // The delta stream takes what follows the control stream. Sizes that do not fit the section
      // show as 0 instead of wrapping to a huge unsigned number.
      const uint32_t delta_size =
          e.section_size >= kEntrySize + e.control_size ? e.section_size - kEntrySize - e.control_size : 0;
      append(out, "  kind       classic\n");
      append(out, "  control    %u bytes coded, %u decoded at most\n", e.control_size, e.control_counter);
      append(out, "  delta      %u bytes coded, %u decoded at most\n", delta_size, e.delta_counter);
      // decode_count includes the record's own size, which is taken off here; a count smaller than
      // that shows as 0.
      const uint32_t units = e.decode_count >= kEntrySize ? e.decode_count - uint32_t{kEntrySize} : 0;
      append(out, "  units      %u, escape threshold %d\n", units, static_cast<int16_t>(e.escape_threshold));
    }
    // A removal has no new release, so its CRC is labelled as that of the old one. Both tests need
    // a readable header; without one the entry is treated as neither a removal nor a directory.
    const bool removal = is_compact(e) && listing.headers[i] && listing.headers[i]->operation == kCompactRemove;
    const bool directory = is_compact(e) && listing.headers[i] &&
                           (listing.headers[i]->operation == kCompactMakeDir ||
                            listing.headers[i]->operation == kCompactRemoveDir);
    if (directory)
      append(out, "  check      none: a directory\n");
    else if (entry_has_new_crc(e))
      append(out, "  check      CRC-32 0x%08X of the %s release\n", entry_new_crc(e),
             removal ? "old" : "new");
    else
      append(out, "  check      none: the new release is not checked\n");
    // The offset is stored complemented, so it is inverted for display: 0xFFFFFFEF means offset
    // 16.
    if (e.flags & kFlagCarryStamp)
      append(out, "  flags      0x%04X: stamp block carried to offset %u\n", e.flags, ~e.new_stamp_offset);
    else
      append(out, "  flags      0x%04X\n", e.flags);
  }
  // Comes after the entries because those read before the damage are still listed.
  switch (listing.table) {
    case TableStatus::Ok: break;
    case TableStatus::InvalidId:
      out += "\nthe entry table ends in a record that is no entry: damaged patch\n";
      break;
    case TableStatus::TooManyHeaders: out += "\nmore entries than a patch may hold (99; 65,535 with compact entries): damaged patch\n"; break;
    case TableStatus::CutShort: out += "\na record is cut short: damaged patch\n"; break;
    case TableStatus::ReadError: out += "\nthe file could not be read to its end\n"; break;
  }
  return out;
}

}  // namespace brindlex
