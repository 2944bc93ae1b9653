/*
 * Rebuilds a compact entry's new image from its uncompressed content by plain, byte-wise rules,
 * and packs such content into sections. compact_model prepares the readable bytes (old image, then
 * base, or a renamed old image), then applies the operations with one cursor over those bytes and
 * two buffers of difference and literal bytes. When the header asks for prediction, the operations
 * are walked once beforehand to learn what moved where, and PlainPrediction then supplies the
 * bytes that differences are added to. Bad input is thrown as Damaged and turned into a result
 * before it reaches the caller.
 */
#include "compact_model.h"

#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "container/compact.h"
#include "container/records.h"
#include "verify/crc32.h"

namespace brindlex::testing {
namespace {

// Carries no detail: renamed_model turns it into nullopt, compact_model into a damaged result with
// an empty image.
struct Damaged {};

// Reads content front to back; running out is damage.
struct Reader {
  // A reference, so the vector must outlive the reader.
  const std::vector<uint8_t>& bytes;
  size_t pos = 0;

  // Seven bits a byte, lowest first, the top bit set while more follow: 0xAC 0x02 is 44 + (2 << 7)
  // = 300. Nine bytes hold 63 bits, so a tenth may add just one more. Needlessly long forms, such
  // as 0x80 0x00 for 0, are accepted.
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
    // Compared with what is left instead of adding n to pos, which could wrap for a huge n.
    if (n > bytes.size() - pos) throw Damaged{};
    std::vector<uint8_t> part(bytes.begin() + static_cast<long>(pos),
                              bytes.begin() + static_cast<long>(pos + n));
    pos += n;
    return part;
  }
};

// Where a predicting script puts old positions, and what it predicts: the
// rules written out position by position.
class PlainPrediction {
 public:
  // Bytes read at old_pos that end up at new_pos. The same type serves for single operations and
  // for the joined runs.
  struct Piece {
    uint64_t old_pos, new_pos, length;
  };

  // Keeps references to old and header, so both must outlive the object and stay unchanged. Pieces
  // {0, 100, 10} and {10, 110, 5} share shift 100 and become the run {0, 100, 15}.
  PlainPrediction(const std::vector<uint8_t>& old, const std::vector<Piece>& pieces,
                  const CompactHeader& header)
      : old_(old), header_(header) {
    // Pieces at the same shift (new position less old) that touch or
    // overlap join into runs.
    std::map<int64_t, std::vector<bool>> covered;
    for (const Piece& p : pieces) {
      std::vector<bool>& at = covered[static_cast<int64_t>(p.new_pos) - static_cast<int64_t>(p.old_pos)];
      // The extra flag past the last old byte stops the scan below when a run reaches the end of
      // old. Resizing keeps the marks of earlier pieces at this shift.
      at.resize(old.size() + 1, false);
      for (uint64_t i = 0; i < p.length; ++i) at[p.old_pos + i] = true;
    }
    for (const auto& [shift, at] : covered)
      for (uint64_t i = 0; i < old.size(); ++i)
        if (at[i] && (i == 0 || !at[i - 1])) {
          uint64_t end = i;
          while (at[end]) ++end;
          // The sum is signed because a shift is negative when bytes moved towards the front.
          runs_.push_back({i, static_cast<uint64_t>(static_cast<int64_t>(i) + shift), end - i});
        }
  }

  // The first run holding t that begins first, then is longest, then
  // lies first in the new image.
  bool place(uint64_t t, uint64_t& to) const {
    // With runs {0, 100, 50} and {10, 300, 80}, t = 20 goes to 120: the first begins earlier,
    // though the second is longer. When no run holds t, the result is false and to is left alone.
    const Piece* best = nullptr;
    for (const Piece& r : runs_) {
      if (t < r.old_pos || t >= r.old_pos + r.length) continue;
      if (!best || r.old_pos < best->old_pos ||
          (r.old_pos == best->old_pos &&
           (r.length > best->length || (r.length == best->length && r.new_pos < best->new_pos))))
        best = &r;
    }
    if (!best) return false;
    to = best->new_pos + (t - best->old_pos);
    return true;
  }

  // File offset to loaded address, by the first range that holds it: with file_offset 0x400,
  // address 0x1000 and length 0x200, offset 0x410 gives 0x1010. Without a layout, offsets serve as
  // addresses. A miss returns false and leaves the output unset.
  static bool address(const std::vector<LoadedRange>& layout, uint64_t offset, uint64_t& address) {
    if (layout.empty()) return address = offset, true;
    for (const LoadedRange& r : layout)
      if (offset >= r.file_offset && offset - r.file_offset < r.length)
        return address = r.address + (offset - r.file_offset), true;
    return false;
  }
  // The way back: 0x1010 gives 0x410 with the same range.
  static bool offset(const std::vector<LoadedRange>& layout, uint64_t address, uint64_t& offset) {
    if (layout.empty()) return offset = address, true;
    for (const LoadedRange& r : layout)
      if (address >= r.address && address - r.address < r.length)
        return offset = r.file_offset + (address - r.address), true;
    return false;
  }

  // The bytes an add of n bytes from old position q0 to new position p0
  // takes its differences against.
  std::vector<uint8_t> base(uint64_t q0, uint64_t p0, uint64_t n) const {
    // At each position an aligned 8-byte address is tried first, then a 4-byte displacement, then
    // the single old byte is taken. A recognised field is passed over whole, so its inner bytes
    // are not tested as fields themselves. A field that would cross the end of the add is not
    // recognised.
    std::vector<uint8_t> out;
    const auto byte = [&](uint64_t q) -> uint8_t { return q < old_.size() ? old_[q] : 0; };
    // Indexes old_ directly. Callers ask for a width that fits in the rest of the add, which run
    // has checked to lie within the old bytes.
    const auto value = [&](uint64_t q, int bytes) {
      uint64_t v = 0;
      for (int i = 0; i < bytes; ++i) v |= uint64_t{old_[q + i]} << (8 * i);
      return v;
    };
    const auto put = [&](uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // Opcodes whose ModRM byte may announce a RIP-relative field: this set for one-byte opcodes,
    // the next for those behind a 0x0F escape.
    const std::set<int> rip_one = {0x01, 0x03, 0x09, 0x0B, 0x11, 0x13, 0x19, 0x1B, 0x21, 0x23, 0x29,
                                   0x2B, 0x31, 0x33, 0x39, 0x3B, 0x63, 0x85, 0x87, 0x89, 0x8B, 0x8D, 0xFF};
    const std::set<int> rip_two = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x28, 0x29, 0x2A,
                                   0x2C, 0x2D, 0x2E, 0x2F, 0x51, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
                                   0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x6E, 0x6F, 0x7E, 0x7F, 0xAF,
                                   0xB6, 0xB7, 0xBE, 0xBF, 0xD4, 0xD6, 0xEF, 0xFB, 0xFE};
    uint64_t i = 0;
    while (i < n) {
      const uint64_t q = q0 + i;
      const uint64_t p = p0 + i;
      uint64_t t, to, at;
      // Alignment is judged by the old position, not the new one.
      if ((header_.prediction & kPredictAbsolute) && !header_.old_layout.empty() && q % 8 == 0 &&
          n - i >= 8) {
        const uint64_t v = value(q, 8);
        // A value that points into the old image uses up its eight bytes even if its target was
        // not moved; it is then kept as it is. A value that does not goes on to the displacement
        // tests.
        if (offset(header_.old_layout, v, t) && t < old_.size()) {
          const bool moved = place(t, to) && address(header_.new_layout, to, at);
          put(moved ? at : v, 8);
          i += 8;
          continue;
        }
      }
      // The context comes from the old image, also from before the start of the add, and reads as
      // 0 before the image begins.
      const uint8_t a = q >= 1 ? byte(q - 1) : 0;
      const uint8_t b = q >= 2 ? byte(q - 2) : 0;
      const uint8_t c = q >= 3 ? byte(q - 3) : 0;
      // x86 call and jump (0xE8, 0xE9) and the two-byte conditional jumps 0x0F 0x80 to 0x8F, which
      // end in a 32-bit displacement.
      const bool branch = (header_.prediction & kPredictBranch) &&
                          (a == 0xE8 || a == 0xE9 || (b == 0x0F && a >= 0x80 && a <= 0x8F));
      // Masking with 0xC7 drops the register field: 0x0D passes as 0x05 does, the ModRM form for
      // RIP plus a 32-bit displacement.
      const bool rip = (header_.prediction & kPredictRip) && (a & 0xC7) == 0x05 &&
                       (c == 0x0F ? rip_two.count(b) : rip_one.count(b));
      if (n - i >= 4 && (branch || rip)) {
        const uint32_t x = static_cast<uint32_t>(value(q, 4));
        uint64_t from, new_from;
        uint32_t predicted = x;
        // A displacement counts from the end of its field. Without layouts, q = 100 and x = 46 aim
        // at 104 + 46 = 150; if 150 moved to 180 and the field now lies at p = 110, the prediction
        // is 180 - 114 = 66. Each step needs the one before it, and if one fails x stays
        // unchanged.
        if (address(header_.old_layout, q + 4, from) &&
            offset(header_.old_layout, from + static_cast<uint64_t>(int64_t{static_cast<int32_t>(x)}), t) &&
            t < old_.size() && place(t, to) && address(header_.new_layout, to, at) &&
            address(header_.new_layout, p + 4, new_from))
          predicted = static_cast<uint32_t>(at - new_from);
        put(predicted, 4);
        i += 4;
        continue;
      }
      out.push_back(old_[q]);
      ++i;
    }
    return out;
  }

 private:
  const std::vector<uint8_t>& old_;
  const CompactHeader& header_;
  // Ordered by shift, then by old position. Runs of different shifts may overlap in the old image,
  // which is why place has to choose.
  std::vector<Piece> runs_;
};

}  // namespace

CompactModelResult compact_model(const std::vector<uint8_t>& old, uint32_t old_length,
                                 uint32_t new_length, bool carry,
                                 const std::vector<uint8_t>& content,
                                 const std::vector<uint8_t>* base) {
  CompactHeader header;
  header.flags = carry ? kAddCarries : 0;
  return compact_model(old, old_length, new_length, header, content, base);
}

// Replaces whole words of old by a table of name pairs; nullopt means the table is damaged.
// Replacements are not looked up again, so a table may swap two names.
std::optional<std::vector<uint8_t>> renamed_model(const std::vector<uint8_t>& old,
                                                  const std::vector<uint8_t>& table) {
  const auto word_byte = [](uint8_t b) { return std::isalnum(b) || b == '_' || b == '$'; };
  const auto word = [&](const std::string& s) {
    // An empty name, or one that begins with a digit, makes the whole table damaged.
    if (s.empty() || std::isdigit(static_cast<uint8_t>(s[0]))) return false;
    for (char c : s)
      if (!word_byte(static_cast<uint8_t>(c))) return false;
    return true;
  };
  std::map<std::string, std::string> names;
  try {
    Reader in{table};
    const uint64_t count = in.varint();
    // Checked before the count is used to size anything.
    if (count == 0 || count > 65536) return std::nullopt;
    // The lengths, then each side's names by columns: byte k of every name
    // longer than k, for k = 0, 1, ...
    std::vector<uint8_t> lengths[2];
    for (auto& side : lengths) side = in.take(count);
    std::vector<std::string> sides[2];
    for (int side = 0; side < 2; ++side) {
      sides[side].resize(count);
      // Lengths are single bytes, so the last possible column is 254. The names "ab" and "c" are
      // stored as a, c, b.
      for (size_t k = 0; k < 255; ++k)
        for (uint64_t i = 0; i < count; ++i)
          if (lengths[side][i] > k) sides[side][i].push_back(static_cast<char>(in.take(1)[0]));
      for (const std::string& name : sides[side])
        if (!word(name)) return std::nullopt;
    }
    if (in.pos != table.size()) return std::nullopt;
    for (uint64_t i = 0; i < count; ++i) {
      // Old names must rise strictly, which also rules out duplicates. New names may repeat.
      if (i != 0 && !(sides[0][i - 1] < sides[0][i])) return std::nullopt;
      names[sides[0][i]] = sides[1][i];
    }
  } catch (const Damaged&) {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i < old.size();) {
    // Takes the longest run of word bytes, so an entry for "foo" leaves "foobar" alone.
    size_t end = i;
    while (end < old.size() && word_byte(old[end])) ++end;
    if (end == i) {
      out.push_back(old[i++]);
      continue;
    }
    std::string w(old.begin() + static_cast<long>(i), old.begin() + static_cast<long>(end));
    const auto it = names.find(w);
    if (!std::isdigit(old[i]) && it != names.end()) w = it->second;
    out.insert(out.end(), w.begin(), w.end());
    i = end;
  }
  return out;
}

// content is the uncompressed form. With kPredicts it holds one list of operations followed by
// chunks of difference and literal bytes; otherwise each chunk brings its own operations. Any
// damage gives an empty image.
CompactModelResult compact_model(const std::vector<uint8_t>& old, uint32_t old_length,
                                 uint32_t new_length, const CompactHeader& header,
                                 const std::vector<uint8_t>& content,
                                 const std::vector<uint8_t>* base,
                                 const std::vector<uint8_t>* table) {
  // Only the old_length bytes the entry describes may be read, and then
  // the base's new release.
  std::vector<uint8_t> usable(old.begin(), old.begin() + std::min<size_t>(old.size(), old_length));
  // Limits where a seek may go, not what may be read: with old_length 100 and 80 bytes present, a
  // plain script may seek to 90, but a copy there is damage.
  uint64_t reach = uint64_t{old_length} + (base ? base->size() : 0);
  const bool carry = header.flags & kAddCarries;
  CompactModelResult result;
  try {
    // The pointer decides here, not the kHasBase flag. The base's bytes start at position
    // old_length, so a shorter old image would shift them and counts as damage.
    if (base) {
      if (usable.size() != old_length) throw Damaged{};
      usable.insert(usable.end(), base->begin(), base->end());
    }
    // A renamed old image: the script reads it, and nothing else.
    if (header.flags & kRenamed) {
      if (!table || base || (header.flags & kPredicts) || usable.size() != old_length) throw Damaged{};
      const std::optional<std::vector<uint8_t>> renamed = renamed_model(usable, *table);
      // The size must match the header and stay within the growth limit: for old_length 1000 that
      // is 1000 + 250 + 65536 = 66786.
      if (!renamed || renamed->size() != header.renamed_length ||
          renamed->size() > old_length + old_length / 4 + 65536)
        throw Damaged{};
      usable = *renamed;
      // Positions now count in the renamed image, so the seek limit has to follow its size.
      reach = usable.size();
    }
    Reader in{content};
    // Carries over from one chunk to the next; seeks are relative to it.
    uint64_t cursor = 0;
    std::vector<uint8_t>& image = result.image;
    std::vector<uint8_t> diff;
    std::vector<uint8_t> literal;
    size_t di = 0;
    size_t li = 0;
    std::unique_ptr<PlainPrediction> prediction;
    // One operation; false when it is damaged.
    const auto run = [&](uint64_t v) {
      // The low two bits are the kind and the rest a length, or for a seek a zigzag distance.
      // Damage leaves by a throw.
      const uint64_t n = v >> 2;
      const uint64_t kind = v & 3;
      if (kind == OP_SEEK) {
        const int64_t by = unzigzag(n);
        const int64_t to = static_cast<int64_t>(cursor) + by;
        // n has at most 62 bits and the cursor stays within reach, so the signed sum cannot
        // overflow before it is checked.
        if (by < -static_cast<int64_t>(cursor) || to > static_cast<int64_t>(reach)) throw Damaged{};
        cursor = static_cast<uint64_t>(to);
        return;
      }
      // The image does not outgrow new_length, so the subtraction cannot wrap. Seeks are handled
      // above because their n is no length.
      if (n > new_length - image.size()) throw Damaged{};
      // Inserts leave the cursor where it is.
      if (kind == OP_INSERT) {
        if (n > literal.size() - li) throw Damaged{};
        for (uint64_t i = 0; i < n; ++i) image.push_back(literal[li++]);
        return;
      }
      // Testing the cursor first keeps the subtraction from wrapping when a seek went past the
      // bytes present.
      if (cursor > usable.size() || n > usable.size() - cursor) throw Damaged{};
      if (kind == OP_COPY) {
        for (uint64_t i = 0; i < n; ++i) image.push_back(usable[cursor++]);
        return;
      }
      if (n > diff.size() - di) throw Damaged{};
      // image.size() is the new position of the add's first byte, so this must come before any of
      // its bytes are appended.
      const std::vector<uint8_t> against = prediction
                                            ? prediction->base(cursor, image.size(), n)
                                            : std::vector<uint8_t>(usable.begin() + static_cast<long>(cursor),
                                                                   usable.begin() + static_cast<long>(cursor + n));
      cursor += n;
      // Starts afresh with each add. Old bytes 0xFF 0x01 plus differences 0x01 0x00 give 0x00 0x02
      // with carrying and 0x00 0x01 without. A sum is at most 255 + 255 + 1 = 511, so the carry is
      // 0 or 1.
      unsigned carried = 0;
      for (uint64_t i = 0; i < n; ++i) {
        const unsigned sum = against[i] + diff[di++] + carried;
        image.push_back(static_cast<uint8_t>(sum));
        carried = carry ? sum >> 8 : 0;
      }
    };

    if (header.flags & kPredicts) {
      // Every operation first; the pieces they read from the old image.
      const uint64_t ops_length = in.varint();
      if (ops_length > kMaxOperations) throw Damaged{};
      const std::vector<uint8_t> control = in.take(ops_length);
      std::vector<uint64_t> ops;
      for (Reader r{control}; r.pos < control.size();) ops.push_back(r.varint());
      std::vector<PlainPrediction::Piece> pieces;
      // A dry run over positions alone: an add early in the script may be predicted from a piece
      // that comes much later.
      uint64_t old_at = 0;
      uint64_t new_at = 0;
      size_t count = 0;  // pieces that do not continue the one before
      for (uint64_t v : ops) {
        const uint64_t n = v >> 2;
        if ((v & 3) == OP_SEEK) {
          const int64_t to = static_cast<int64_t>(old_at) + unzigzag(n);
          if (unzigzag(n) < -static_cast<int64_t>(old_at) || to > static_cast<int64_t>(reach))
            throw Damaged{};
          old_at = static_cast<uint64_t>(to);
          continue;
        }
        if (n > new_length - new_at) throw Damaged{};
        // An insert moves the new position alone, and an empty operation makes no piece.
        if ((v & 3) != OP_INSERT && n != 0) {
          if (n > reach - old_at) throw Damaged{};
          // A copy of 10 directly followed by an add of 5 counts once towards the limit, though
          // both are stored. A non-empty insert between them breaks the continuation.
          const bool continues = !pieces.empty() && pieces.back().old_pos + pieces.back().length == old_at &&
                                 pieces.back().new_pos + pieces.back().length == new_at;
          if (!continues && ++count > kMaxMovedPieces) throw Damaged{};
          pieces.push_back({old_at, new_at, n});
          old_at += n;
        }
        new_at += n;
      }
      prediction = std::make_unique<PlainPrediction>(usable, pieces, header);
      for (uint64_t v : ops) {
        const bool takes_bytes = ((v & 3) == OP_ADD || (v & 3) == OP_INSERT) && (v >> 2) != 0;
        // A chunk is fetched when an operation needs bytes and both buffers are used up. One
        // operation cannot span two chunks: with 4 difference bytes left, an add of 6 is damage.
        if (takes_bytes && di == diff.size() && li == literal.size()) {
          const uint64_t d = in.varint();
          const uint64_t l = in.varint();
          // d is tested first, so kMaxChunk - d cannot wrap.
          if (d > kMaxChunk || l > kMaxChunk - d) throw Damaged{};
          diff = in.take(d);
          literal = in.take(l);
          di = li = 0;
        }
        run(v);
      }
      // The image must be complete here, so the chunk loop below has nothing to do for a
      // predicting script.
      if (di != diff.size() || li != literal.size() || image.size() != new_length) throw Damaged{};
    }
    // A chunk may yield no image bytes, but its three lengths use up content, so the loop ends.
    // With new_length 0 no chunk is read and content must be empty.
    while (image.size() < new_length) {
      const uint64_t c = in.varint();
      const uint64_t d = in.varint();
      const uint64_t l = in.varint();
      // The sum of three 64-bit lengths can wrap, so each is also tested alone.
      if (c + d + l > kMaxChunk || c > kMaxChunk || d > kMaxChunk || l > kMaxChunk) throw Damaged{};
      std::vector<uint8_t> control = in.take(c);
      diff = in.take(d);
      literal = in.take(l);
      di = li = 0;
      Reader ops{control};
      while (ops.pos < control.size()) run(ops.varint());
      // A chunk's operations must use up its bytes exactly; nothing carries over to the next
      // chunk.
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
  CompactHeader header;
  // A base_entry of 0 still sets kHasBase: the optional's presence counts, not its value.
  header.flags = (carry ? kAddCarries : 0) | (base_entry ? kHasBase : 0);
  header.base_entry = base_entry.value_or(0);
  return section_of_content(content, old_length, new_length, header, crc_of);
}

// The CRC is taken from crc_of and not checked against content or new_length, so a section can be
// made whose CRC does not match.
std::vector<uint8_t> section_of_content(const std::vector<uint8_t>& content, uint32_t old_length,
                                        uint32_t new_length, CompactHeader header,
                                        const std::vector<uint8_t>& crc_of,
                                        const std::vector<uint8_t>* table) {
  const auto compress = [](const std::vector<uint8_t>& bytes) {
    // ZSTD_compressBound gives room for the worst case; the frame is then cut to its real size.
    std::vector<uint8_t> frame(ZSTD_compressBound(bytes.size()));
    const size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
    frame.resize(n);
    return frame;
  };
  std::vector<uint8_t> frame = compress(content);
  // The table is a frame of its own in front of the content's frame. The header gets both its
  // plain and its compressed size.
  if (table) {
    const std::vector<uint8_t> table_frame = compress(*table);
    header.flags |= kRenamed;
    header.table_size = table->size();
    header.table_frame_size = table_frame.size();
    frame.insert(frame.begin(), table_frame.begin(), table_frame.end());
  }
  header.content_size = content.size();
  // The header must be filled in by now, since its written length goes into section_size.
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
