/*
 * Turns a CompactHeader into varint bytes and back, and fetches one from a patch stream. Writer
 * and parser take the fields in the same order, and the flags decide which optional groups follow
 * content_size, so a change on one side needs its match on the other. The parser works on whatever
 * bytes it is given and asks for more when they end early; read_header_at answers with a second,
 * larger read. The caller's header is assigned only once every check has passed.
 */
#include "container/compact.h"

#include <algorithm>

namespace brindlex {

// The cast drops everything above the low eight bits, and the OR sets the top one. 300 (0x12C)
// gives AC, then 300 >> 7 = 2 gives 02. Zero still takes one byte, because the last push stands
// outside the loop.
void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// After a failure pos stays behind the bytes already consumed, so it is no place to resume from.
// Padded forms are accepted: 80 00 reads as 0.
std::optional<uint64_t> get_varint(std::span<const uint8_t> bytes, size_t& pos) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarint; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    const uint8_t b = bytes[pos++];
    // The tenth byte holds bit 63 alone.
    if (i == kMaxVarint - 1 && b > 1) return std::nullopt;
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

std::vector<uint8_t> write_compact_header(const CompactHeader& header) {
  std::vector<uint8_t> fields;
  put_varint(fields, header.operation);
  put_varint(fields, header.path.size());
  fields.insert(fields.end(), header.path.begin(), header.path.end());
  put_varint(fields, header.mode);
  put_varint(fields, header.flags);
  put_varint(fields, header.content_size);
  // The optional groups go out as base, prediction, rename, which is not the order of the flag
  // values.
  if (header.flags & kHasBase) put_varint(fields, header.base_entry);
  if (header.flags & kPredicts) {
    put_varint(fields, header.prediction);
    for (const std::vector<LoadedRange>* layout : {&header.old_layout, &header.new_layout}) {
      put_varint(fields, layout->size());
      uint64_t file_end = 0;
      uint64_t address_end = 0;
      // Each range is stored as its distance from the end of the one before: file offset 1024 with
      // length 512, then offset 2048, gives the gaps 1024 and 512. The subtraction is unsigned, so
      // ranges that overlap or descend wrap to a huge gap, which read_prediction refuses.
      for (const LoadedRange& r : *layout) {
        put_varint(fields, r.file_offset - file_end);
        put_varint(fields, r.address - address_end);
        put_varint(fields, r.length);
        file_end = r.file_offset + r.length;
        address_end = r.address + r.length;
      }
    }
  }
  if (header.flags & kRenamed) {
    put_varint(fields, header.renamed_length);
    put_varint(fields, header.table_size);
    put_varint(fields, header.table_frame_size);
  }
  // header_size counts its own varint, which may take one byte more than
  // the fields alone would need.
  uint64_t size = fields.size() + 1;
  // The first guess assumes a one-byte varint. 126 bytes of fields fit at 127; 127 bytes give 128,
  // which takes two bytes, so the size becomes 129 and the second round agrees.
  while (true) {
    std::vector<uint8_t> head;
    put_varint(head, size);
    if (head.size() + fields.size() == size) {
      head.insert(head.end(), fields.begin(), fields.end());
      return head;
    }
    size = head.size() + fields.size();
  }
}

namespace {

// The prediction fields: known kinds, at most kMaxLoadedRanges ranges a
// layout, none empty, file offsets below 4 GiB, no address past 2^64.
bool read_prediction(std::span<const uint8_t> fields, size_t& pos, CompactHeader& h) {
  const auto prediction = get_varint(fields, pos);
  if (!prediction || (*prediction & ~kKnownPredictions) != 0) return false;
  h.prediction = *prediction;
  for (std::vector<LoadedRange>* layout : {&h.old_layout, &h.new_layout}) {
    const auto count = get_varint(fields, pos);
    // Testing the count before the loop keeps a damaged one from growing the layout without bound.
    if (!count || *count > kMaxLoadedRanges) return false;
    uint64_t file_end = 0;
    uint64_t address_end = 0;
    for (uint64_t i = 0; i < *count; ++i) {
      const auto file_gap = get_varint(fields, pos);
      const auto address_gap = get_varint(fields, pos);
      const auto length = get_varint(fields, pos);
      constexpr uint64_t kFileLimit = uint64_t{1} << 32;
      // The order of these tests matters. Gap and length are each held below 2^32 before they are
      // summed, so the sum cannot wrap. ~address_end is the most that can be added to address_end
      // without passing 64 bits, and the last test relies on the gap having passed that check.
      if (!file_gap || !address_gap || !length || *length == 0 || *file_gap >= kFileLimit ||
          *length >= kFileLimit || file_end + *file_gap + *length > kFileLimit ||
          *address_gap > ~address_end || *length > ~(address_end + *address_gap))
        return false;
      LoadedRange r{file_end + *file_gap, address_end + *address_gap, *length};
      file_end = r.file_offset + r.length;
      address_end = r.address + r.length;
      layout->push_back(r);
    }
  }
  return true;
}

}  // namespace

HeaderStatus read_compact_header(std::span<const uint8_t> bytes, CompactHeader& header,
                                 size_t& size) {
  size_t pos = 0;
  const std::optional<uint64_t> header_size = get_varint(bytes, pos);
  if (!header_size) {
    // With fewer than ten bytes the varint can only have failed by running out, so ten are asked
    // for; size is then a request, not the header's length. With ten or more present, the varint
    // itself is bad.
    if (bytes.size() < kMaxVarint) {
      size = kMaxVarint;
      return HeaderStatus::NeedMore;
    }
    return HeaderStatus::Damaged;
  }
  // A header_size that covers no more than its own varint leaves no room for fields. The upper
  // limit also bounds the buffer read_header_at allocates.
  if (*header_size > kMaxCompactHeader || *header_size <= pos) return HeaderStatus::Damaged;
  size = static_cast<size_t>(*header_size);
  if (bytes.size() < size) return HeaderStatus::NeedMore;
  // The span still starts at the header's first byte, so pos carries on behind header_size. Its
  // end makes a field that would run into the following data fail.
  const std::span<const uint8_t> fields = bytes.first(size);

  CompactHeader h;
  const auto operation = get_varint(fields, pos);
  const auto path_length = get_varint(fields, pos);
  if (!operation || !path_length || *path_length > kMaxStoredPath ||
      *path_length > fields.size() - pos)
    return HeaderStatus::Damaged;
  h.operation = *operation;
  h.path.assign(fields.begin() + static_cast<std::ptrdiff_t>(pos),
                fields.begin() + static_cast<std::ptrdiff_t>(pos + *path_length));
  pos += static_cast<size_t>(*path_length);
  const auto mode = get_varint(fields, pos);
  const auto flags = get_varint(fields, pos);
  const auto content_size = get_varint(fields, pos);
  if (!mode || !flags || !content_size || (*flags & ~kKnownFlags) != 0) return HeaderStatus::Damaged;
  h.mode = *mode;
  h.flags = *flags;
  h.content_size = *content_size;
  // kBaseIsRemoved only changes the meaning of base_entry, which is stored only with kHasBase.
  if ((h.flags & kBaseIsRemoved) && !(h.flags & kHasBase)) return HeaderStatus::Damaged;
  if (h.flags & kHasBase) {
    const auto base = get_varint(fields, pos);
    if (!base) return HeaderStatus::Damaged;
    h.base_entry = *base;
  }
  if ((h.flags & kPredicts) && !read_prediction(fields, pos, h)) return HeaderStatus::Damaged;
  if (h.flags & kRenamed) {
    // A renamed old image is neither predicted nor joined with a base.
    if (h.flags & (kPredicts | kHasBase)) return HeaderStatus::Damaged;
    const auto renamed_length = get_varint(fields, pos);
    const auto table_size = get_varint(fields, pos);
    const auto table_frame_size = get_varint(fields, pos);
    if (!renamed_length || !table_size || !table_frame_size || *renamed_length > kMaxRenamedImage ||
        *table_size > kMaxRenameTable || *table_frame_size > kMaxRenameFrame)
      return HeaderStatus::Damaged;
    h.renamed_length = *renamed_length;
    h.table_size = *table_size;
    h.table_frame_size = *table_frame_size;
  }
  header = std::move(h);
  return HeaderStatus::Ok;
}

std::optional<CompactHeader> read_header_at(Stream& patch, uint64_t section_pos,
                                            const PatchEntry& entry, size_t* header_size) {
  // The size test must precede the unsigned subtraction below, which would otherwise wrap.
  if (entry.section_size < kEntrySize || !seek_stream(patch, section_pos + kEntrySize))
    return std::nullopt;
  const uint64_t body = entry.section_size - kEntrySize;
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(body, kMaxVarint)));
  // Shrinking to what was really read keeps the zeros of the new buffer from being parsed as
  // header bytes.
  head.resize(read_block(patch, head.data(), head.size()));
  CompactHeader header;
  size_t size = 0;
  HeaderStatus status = read_compact_header(head, header, size);
  // The second read goes on where the first stopped, so it needs no seek. A header larger than the
  // section's body is not fetched; the status stays NeedMore and the result is none.
  if (status == HeaderStatus::NeedMore && size <= body && size > head.size()) {
    const size_t had = head.size();
    head.resize(size);
    head.resize(had + read_block(patch, head.data() + had, size - had));
    status = read_compact_header(head, header, size);
  }
  if (status != HeaderStatus::Ok || size > body) return std::nullopt;
  if (header_size) *header_size = size;
  return header;
}

}  // namespace brindlex
