#include "container/rename_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "container/compact.h"

namespace brindlex {
namespace {

bool name_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

// The names of one side, whose lengths are lengths (none 0), from their
// bytes by columns at pos on, one after the other into out; their views go
// to names.
bool read_side(std::span<const uint8_t> bytes, size_t& pos, std::span<const uint8_t> lengths,
               uint8_t* out, std::vector<std::span<const uint8_t>>& names) {
  std::vector<uint32_t> at(lengths.size());
  uint32_t end = 0;
  uint8_t longest = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] == 0) return false;
    at[i] = end;
    end += lengths[i];
    longest = std::max(longest, lengths[i]);
  }
  if (end > bytes.size() - pos) return false;
  for (size_t k = 0; k < longest; ++k)
    for (size_t i = 0; i < lengths.size(); ++i)
      if (size_t{lengths[i]} > k) out[at[i] + k] = bytes[pos++];
  names.reserve(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) names.push_back({out + at[i], lengths[i]});
  return true;
}

}  // namespace

bool is_word(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > 255 || is_digit(bytes[0])) return false;
  return std::all_of(bytes.begin(), bytes.end(), is_word_byte);
}

std::optional<RenameTable> read_rename_table(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  const std::optional<uint64_t> count = get_varint(bytes, pos);
  // Each pair takes four bytes at least.
  if (!count || *count == 0 || *count > kMaxRenamePairs || *count > bytes.size() / 4)
    return std::nullopt;
  const size_t n = static_cast<size_t>(*count);
  if (2 * n > bytes.size() - pos) return std::nullopt;
  const std::span<const uint8_t> lengths = bytes.subspan(pos, 2 * n);
  pos += 2 * n;
  size_t total = 0;
  for (uint8_t l : lengths) total += l;
  if (total != bytes.size() - pos) return std::nullopt;
  RenameTable table;
  table.names_bytes.resize(total);
  uint8_t* out = table.names_bytes.data();
  size_t old_total = 0;
  for (uint8_t l : lengths.first(n)) old_total += l;
  if (!read_side(bytes, pos, lengths.first(n), out, table.old_names) ||
      !read_side(bytes, pos, lengths.subspan(n), out + old_total, table.new_names))
    return std::nullopt;
  for (size_t i = 0; i < n; ++i)
    if (!is_word(table.old_names[i]) || !is_word(table.new_names[i]) ||
        (i != 0 && !name_less(table.old_names[i - 1], table.old_names[i])))
      return std::nullopt;
  return table;
}

namespace {

uint32_t name_hash(const uint8_t* bytes, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

// Bit t set where p[t] is a word byte, for the 64 bytes from p.
uint64_t word_bits(const uint8_t* p) {
#if defined(__SSE2__)
  // Whether each byte lies in low to low + n - 1: moved so that the range
  // begins at -128, one signed comparison.
  const auto in = [](__m128i v, int low, int n) {
    return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(128 - low))),
                          _mm_set1_epi8(static_cast<char>(n - 128)));
  };
  uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i letter = in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);  // either case
    const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8('$')));
    const __m128i word = _mm_or_si128(_mm_or_si128(letter, in(v, '0', 10)), other);
    bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(word))} << (16 * k);
  }
  return bits;
#else
  uint64_t bits = 0;
  for (unsigned t = 0; t < 64; ++t) bits |= uint64_t{is_word_byte(p[t])} << t;
  return bits;
#endif
}

}  // namespace

uint64_t rename_image(std::span<const uint8_t> old_image, const RenameTable& table, uint8_t* out,
                      uint64_t room) {
  // The old names in a hash table (open addressing, at least twice as many
  // slots as names; each slot the name's index + 1); words longer than the
  // longest old name are not looked up at all.
  const size_t count = table.old_names.size();
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  std::vector<uint32_t> index(slots, 0);
  size_t longest = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> name = table.old_names[i];
    longest = std::max(longest, name.size());
    size_t at = name_hash(name.data(), name.size()) & (slots - 1);
    while (index[at] != 0) at = (at + 1) & (slots - 1);
    index[at] = static_cast<uint32_t>(i + 1);
  }
  auto find = [&](const uint8_t* word, size_t n) -> const std::span<const uint8_t>* {
    for (size_t at = name_hash(word, n) & (slots - 1); index[at] != 0; at = (at + 1) & (slots - 1)) {
      const std::span<const uint8_t> name = table.old_names[index[at] - 1];
      if (name.size() == n && std::memcmp(name.data(), word, n) == 0) return &table.new_names[index[at] - 1];
    }
    return nullptr;
  };

  uint64_t length = 0;
  auto put = [&](const uint8_t* bytes, size_t n) {
    if (out && n != 0 && length < room) std::memcpy(out + length, bytes, static_cast<size_t>(std::min<uint64_t>(n, room - length)));
    length += n;
  };
  const size_t size = old_image.size();
  const uint8_t* image = old_image.data();
  size_t plain = 0;  // start of the bytes not yet put
  // The image in blocks of 64 bytes, each classed at once: a run of word
  // bytes begins at a word byte behind one that is none (or behind the
  // image's start) and ends at the first byte that is none. The last block
  // is read from a copy padded with zeros, which are no word bytes, so
  // that a run at the image's end ends there too (in a block of zeros alone
  // where the image fills its last block).
  size_t start = 0;     // of a run that goes on into the next block
  uint64_t behind = 0;  // bit 0: the byte before the block is a word byte
  for (size_t block = 0; block <= size; block += 64) {
    uint64_t bits;
    if (size - block >= 64) {
      bits = word_bits(image + block);
    } else {
      uint8_t last[64] = {};
      if (size != block) std::memcpy(last, image + block, size - block);
      bits = word_bits(last);
    }
    const uint64_t shifted = bits << 1 | behind;
    uint64_t starts = bits & ~shifted;
    uint64_t ends = shifted & ~bits;
    behind = bits >> 63;
    // Starts and ends alternate, an end first where a run goes on from the
    // block before; a start left without an end goes on into the next.
    size_t from = start;
    if (!(shifted & 1)) {
      if (starts == 0) continue;
      from = block + static_cast<size_t>(std::countr_zero(starts));
      starts &= starts - 1;
    }
    for (;;) {
      if (ends == 0) {
        start = from;
        break;
      }
      const size_t end = block + static_cast<size_t>(std::countr_zero(ends));
      ends &= ends - 1;
      // A run that begins with a digit holds no word.
      if (end - from <= longest && !is_digit(image[from])) {
        if (const std::span<const uint8_t>* to = find(image + from, end - from)) {
          put(image + plain, from - plain);
          put(to->data(), to->size());
          plain = end;
        }
      }
      if (starts == 0) break;
      from = block + static_cast<size_t>(std::countr_zero(starts));
      starts &= starts - 1;
    }
  }
  put(image + plain, size - plain);
  return length;
}

std::vector<uint8_t> write_rename_table(std::vector<std::pair<std::string, std::string>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  auto word = [](const std::string& s) {
    return is_word({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  if (pairs.empty() || pairs.size() > kMaxRenamePairs) return {};
  for (size_t i = 0; i < pairs.size(); ++i)
    if (!word(pairs[i].first) || !word(pairs[i].second) ||
        (i != 0 && pairs[i - 1].first == pairs[i].first))
      return {};
  std::vector<uint8_t> out;
  put_varint(out, pairs.size());
  for (int side = 0; side < 2; ++side)
    for (const auto& pair : pairs) out.push_back(static_cast<uint8_t>((side ? pair.second : pair.first).size()));
  for (int side = 0; side < 2; ++side)
    for (size_t k = 0; k < 255; ++k)
      for (const auto& pair : pairs) {
        const std::string& name = side ? pair.second : pair.first;
        if (name.size() > k) out.push_back(static_cast<uint8_t>(name[k]));
      }
  if (out.size() > kMaxRenameTable) return {};
  return out;
}

}  // namespace brindlex
