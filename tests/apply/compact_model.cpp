#include "compact_model.h"

#include <zstd.h>

#include <algorithm>
#include <stdexcept>

#include "container/compact.h"
#include "container/records.h"
#include "verify/crc32.h"

namespace brindlex::testing {
namespace {

struct Damaged {};

// Reads content front to back; running out is damage.
struct Reader {
  const std::vector<uint8_t>& bytes;
  size_t pos = 0;

  uint64_t varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos == bytes.size()) throw Damaged{};
      const uint64_t b = bytes[pos++];
      if (i == 9 && b > 1) throw Damaged{};
      value |= (b & 0x7F) << (7 * i);
      if (b < 0x80) return value;
    }
    throw Damaged{};
  }
  std::vector<uint8_t> take(uint64_t n) {
    if (n > bytes.size() - pos) throw Damaged{};
    std::vector<uint8_t> part(bytes.begin() + static_cast<long>(pos),
                              bytes.begin() + static_cast<long>(pos + n));
    pos += n;
    return part;
  }
};

}  // namespace

CompactModelResult compact_model(const std::vector<uint8_t>& old, uint32_t old_length,
                                 uint32_t new_length, bool carry,
                                 const std::vector<uint8_t>& content,
                                 const std::vector<uint8_t>* base) {
  // Only the old_length bytes the entry describes may be read, and then
  // the base's new release.
  std::vector<uint8_t> usable(old.begin(), old.begin() + std::min<size_t>(old.size(), old_length));
  const uint64_t reach = uint64_t{old_length} + (base ? base->size() : 0);
  CompactModelResult result;
  try {
    if (base) {
      if (usable.size() != old_length) throw Damaged{};
      usable.insert(usable.end(), base->begin(), base->end());
    }
    Reader in{content};
    uint64_t cursor = 0;
    std::vector<uint8_t>& image = result.image;
    while (image.size() < new_length) {
      const uint64_t c = in.varint();
      const uint64_t d = in.varint();
      const uint64_t l = in.varint();
      if (c + d + l > kMaxChunk || c > kMaxChunk || d > kMaxChunk || l > kMaxChunk) throw Damaged{};
      std::vector<uint8_t> control = in.take(c);
      const std::vector<uint8_t> diff = in.take(d);
      const std::vector<uint8_t> literal = in.take(l);
      Reader ops{control};
      size_t di = 0;
      size_t li = 0;
      while (ops.pos < control.size()) {
        const uint64_t v = ops.varint();
        const uint64_t n = v >> 2;
        const uint64_t kind = v & 3;
        if (kind == OP_SEEK) {
          const int64_t by = unzigzag(n);
          const int64_t to = static_cast<int64_t>(cursor) + by;
          if (by < -static_cast<int64_t>(cursor) || to > static_cast<int64_t>(reach)) throw Damaged{};
          cursor = static_cast<uint64_t>(to);
          continue;
        }
        if (n > new_length - image.size()) throw Damaged{};
        if (kind == OP_INSERT) {
          if (n > literal.size() - li) throw Damaged{};
          for (uint64_t i = 0; i < n; ++i) image.push_back(literal[li++]);
          continue;
        }
        if (cursor > usable.size() || n > usable.size() - cursor) throw Damaged{};
        if (kind == OP_COPY) {
          for (uint64_t i = 0; i < n; ++i) image.push_back(usable[cursor++]);
          continue;
        }
        if (n > diff.size() - di) throw Damaged{};
        unsigned carried = 0;
        for (uint64_t i = 0; i < n; ++i) {
          const unsigned sum = usable[cursor++] + diff[di++] + carried;
          image.push_back(static_cast<uint8_t>(sum));
          carried = carry ? sum >> 8 : 0;
        }
      }
      if (di != diff.size() || li != literal.size()) throw Damaged{};
    }
    if (in.pos != content.size()) throw Damaged{};
  } catch (const Damaged&) {
    result.damaged = true;
    result.image.clear();
  }
  return result;
}

std::vector<uint8_t> section_of_content(const std::vector<uint8_t>& content, uint32_t old_length,
                                        uint32_t new_length, bool carry,
                                        const std::vector<uint8_t>& crc_of,
                                        std::optional<uint64_t> base_entry) {
  std::vector<uint8_t> frame(ZSTD_compressBound(content.size()));
  const size_t n = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
  frame.resize(n);
  CompactHeader header;
  header.flags = (carry ? kAddCarries : 0) | (base_entry ? kHasBase : 0);
  header.content_size = content.size();
  header.base_entry = base_entry.value_or(0);
  const std::vector<uint8_t> head = write_compact_header(header);
  PatchEntry e;
  e.id = kCompactEntryId;
  e.old_length = old_length;
  e.new_length = new_length;
  e.section_size = static_cast<uint32_t>(kEntrySize + head.size() + frame.size());
  set_entry_new_crc(e, crc32_update(0, crc_of.data(), crc_of.size()));
  std::vector<uint8_t> section(kEntrySize);
  write_entry(e, section.data());
  section.insert(section.end(), head.begin(), head.end());
  section.insert(section.end(), frame.begin(), frame.end());
  return section;
}

}  // namespace brindlex::testing
